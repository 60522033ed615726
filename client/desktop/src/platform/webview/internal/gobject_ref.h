// One reference to a GObject or to a reference-counted GLib/WebKit value,
// given back when its holder goes: the host's GTK and WebKit objects are
// owned this way instead of by unref calls on every path.
#pragma once

#include <glib-object.h>

#include <utility>

namespace desktop::platform::webview::internal {

// `Ref` takes a further reference and returns the object; `Unref` gives one
// back. Copying takes a reference of its own; moving hands the one over.
template <class T, auto Ref, auto Unref>
class GRef {
 public:
  GRef() = default;
  GRef(const GRef& other) : object_(other.object_ == nullptr ? nullptr : static_cast<T*>(Ref(other.object_))) {}
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_ != nullptr) Unref(object_);
  }

  // Takes over the reference the caller holds (a "transfer full" result).
  static GRef Adopt(T* object) {
    GRef r;
    r.object_ = object;
    return r;
  }
  // Takes a reference of its own to an object the caller only borrows.
  static GRef Share(T* object) { return Adopt(object == nullptr ? nullptr : static_cast<T*>(Ref(object))); }

  // Hands the reference to the caller, who must give it back.
  T* Release() { return std::exchange(object_, nullptr); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

template <class T>
using GObjectRef = GRef<T, g_object_ref, g_object_unref>;

}  // namespace desktop::platform::webview::internal
