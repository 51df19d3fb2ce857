#pragma once
// Per-user files in the XDG folders, written so that a crash or a full disk never leaves half a file.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova {

// "$XDG_DATA_HOME/kestrova-link" (default ~/.local/share) and "$XDG_CONFIG_HOME/kestrova-link" (default
// ~/.config). Relative XDG values are ignored, as the XDG rules ask. Empty when no home folder is known.
std::string appDataFolder();
std::string appConfigFolder();

// Creates the folder and its missing parents; new folders are private to the user.
bool makeFolders(const std::string& path);

// Writes a file readable only by its owner: to a temporary file beside it, flushed, then renamed over it.
bool writeFileAtomically(const std::string& path, std::string_view contents);

struct FileText {
  enum class Status { found, missing, failed };
  Status status = Status::missing;
  std::string text;
};
// Reads a regular file of at most `limit` bytes (a larger one is a failure, left as it is). A file that others
// may read is made private first.
FileText readPrivateFile(const std::string& path, std::size_t limit);

}  // namespace kestrova
