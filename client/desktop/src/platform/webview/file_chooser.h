// The system's file chooser: GTK's GtkFileChooserNative, which a desktop
// portal serves where there is one, shown on the main thread for a caller
// on any other thread.
#pragma once

#include "client/desktop/src/platform/file_chooser.h"

namespace desktop::platform::webview {

class NativeFileChooser final : public FileChooser {
 public:
  std::optional<std::string> Choose(FileChoice kind, const std::string& title,
                                    const std::string& suggested_name) override;
};

}  // namespace desktop::platform::webview
