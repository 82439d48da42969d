// The persona file (SOUL.md): its fixed texts and its two operations.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "memory/format.h"

namespace tolmere {

// The frontmatter that the seed and every persona update start with.
inline constexpr std::string_view kSoulFrontmatter =
    "---\ndescription: Persistent persona and identity\ntype: soul\n---\n\n";

// The persona text reported while SOUL.md does not exist (nothing is written).
inline constexpr std::string_view kSoulDefaultContent =
    "# Soul\n\nDefine your persistent persona here.\n";

// The persona seed, written to SOUL.md when it is missing at start-up.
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

// Replaces the persona file with kSoulFrontmatter followed by content,
// atomically.
std::error_code writeSoulFile(const std::string& path, std::string_view content);

}  // namespace tolmere
