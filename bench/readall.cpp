// The limit for reading the memory files: opens, stats, reads and closes
// each file named on the command line, in one process, and prints the
// seconds it took. What any reader of every file must at least spend.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char> buf(1 << 16);
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat st;
    if (::fstat(fd, &st) != 0) return 1;
    if (buf.size() < static_cast<size_t>(st.st_size) + 1)
      buf.resize(static_cast<size_t>(st.st_size) + 1);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += static_cast<size_t>(n);
    ::close(fd);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %zu\n", took.count(), bytes);
  return 0;
}
