// The seed texts written into a memory directory at start-up.
#pragma once

#include <string_view>

#include "app/server.h"

namespace tolmere {

// The persona frontmatter that the seed and every persona update start with.
inline constexpr std::string_view kSoulFrontmatter =
    "---\ndescription: Persistent persona and identity\ntype: soul\n---\n\n";

// The persona seed, written to SOUL.md when it is missing.
inline constexpr std::string_view kSoulSeed =
    "---\ndescription: Persistent persona and identity\ntype: soul\n---\n\n"
    "# Soul\n"
    "\n"
    "This is your persistent persona file: define who you are across all AI tools.\n"
    "\n"
    "## Identity\n"
    "\n"
    "- Name: [your name]\n"
    "- Role: [your role]\n"
    "- Personality: [how you like to come across]\n"
    "\n"
    "## Preferences\n"
    "\n"
    "- Communication style: [concise, detailed, formal, casual]\n"
    "- Topics of interest: [the subjects you care about]\n"
    "- Values: [what matters to you]\n"
    "\n"
    "## Memory Notes\n"
    "\n"
    "- Remember to: [something every tool should keep in mind]\n"
    "- Always: [something every tool should always do]\n"
    "- Never: [something every tool should never do]\n";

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
