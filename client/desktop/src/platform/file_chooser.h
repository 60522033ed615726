// Asking the user for a file: the system's file chooser in the program, a
// scripted one in tests.
#pragma once

#include <optional>
#include <string>

namespace desktop::platform {

enum class FileChoice { kOpen, kSave };

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Shows the chooser and waits for the user: the chosen path, or no value
  // when they cancel. `suggested_name` is the name a save starts with.
  // Blocks the calling thread, which must not be the main thread.
  virtual std::optional<std::string> Choose(FileChoice kind, const std::string& title,
                                            const std::string& suggested_name) = 0;
};

}  // namespace desktop::platform
