#pragma once

#include <optional>
#include <string>

// Where the running program lives. On macOS these come from
// _NSGetExecutablePath and the main bundle; the Linux build reads
// /proc/self/exe and derives the bundle folder from the path text.
namespace platform {

// The executable's path as the system reports it (not canonical). Fails when
// the path does not fit the same 1,024-byte buffer the macOS call uses.
std::optional<std::string> executablePath();

// The executable's canonical path (links and dot segments resolved).
std::optional<std::string> canonicalExecutablePath();

// The bundle's resources folder: an executable under X.app/Contents/MacOS
// gives X.app/Contents/Resources; anything else gives nothing.
std::optional<std::string> bundleResourcesPath();

// The home folder: HOME when set (even empty), else the password database.
std::optional<std::string> homeDirectory();

}  // namespace platform
