// The transport's connection code over an in-process socket pair, without a
// listener: tests and fuzz targets drive exactly what a TCP client would
// reach. Not part of the service binary.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/server.h"

namespace tolmere::http {

class LoopbackServer {
 public:
  // Runs the handler on options.workerThreads workers, as serve() does.
  LoopbackServer(const Options& options, Handler handler, InlineHandler inlineHandler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // One connection: sends input, then closes the sending side, and returns
  // every byte the server wrote until it closed the connection. Not thread
  // safe.
  std::string exchange(std::string_view input);

  // Bytes of request bodies charged to the body budget right now.
  size_t bodyBytesHeld() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolmere::http
