// The seed texts written into a memory directory at start-up.
#pragma once

#include <string_view>

#include "service/server.h"

namespace tolmere {

// The README seed, written into a new memory directory.
inline constexpr std::string_view kReadmeSeed =
    "# Tolmere\n"
    "\n"
    "This is your unified memory directory, which all AI tools can read and write.\n"
    "\n"
    "## Memory Format\n"
    "\n"
    "Memories are Markdown files with YAML frontmatter:\n"
    "\n"
    "```markdown\n"
    "---\n"
    "description: Memory description\n"
    "type: user\n"
    "---\n"
    "\n"
    "The memory itself, in Markdown.\n"
    "```\n"
    "\n"
    "## Special Files\n"
    "\n"
    "- **SOUL.md**: the persistent persona and identity\n"
    "- **journal/**: daily logs of all actions\n"
    "- **index.json**: lightweight memory index for fast lookups\n"
    "- **README.md**: this file\n"
    "\n"
    "## Supported Tools\n"
    "\n"
    "- Claude Code\n"
    "- OpenCode\n"
    "- Cursor\n"
    "- Any tool that supports the Model Context Protocol\n";

// Seeds the directory: SOUL.md when it does not exist, and README.md when the
// directory held no "*.md" file before seeding (a new memory directory).
// Neither file is ever written over. Failures are ignored.
void seedMemoryDirectory(const MemoryServer& server);

}  // namespace tolmere
