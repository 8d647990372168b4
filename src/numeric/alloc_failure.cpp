/*
 * Formats each failure's message into the exception's own buffer as a factory builds it, so
 * copying and what() only handle finished text.
 */
#include <cstdio>
#include <cstring>

#include "numeric/alloc.h"

namespace quorvane {

AllocationFailure::AllocationFailure(const char* label, std::size_t bytes, bool overflowed)
    : label_(label ? label : "a work array"), bytes_(bytes), overflowed_(overflowed), text_{} {}

AllocationFailure::AllocationFailure(const AllocationFailure& other) noexcept
    : std::bad_alloc(other), label_(other.label_), bytes_(other.bytes_),
      overflowed_(other.overflowed_) {
  std::memcpy(text_, other.text_, sizeof(text_));
}

AllocationFailure::~AllocationFailure() = default;

AllocationFailure AllocationFailure::could_not_allocate(const char* label, std::size_t bytes) {
  AllocationFailure f(label, bytes, false);
  // Reads f.label_, not label: null has already become "a work array" there. A label too long for
  // the buffer is cut, still null-terminated.
  std::snprintf(f.text_, sizeof(f.text_), "could not allocate %s: %zu bytes", f.label_, bytes);
  return f;
}

AllocationFailure AllocationFailure::size_overflows(const char* label) {
  AllocationFailure f(label, 0, true);
  std::snprintf(f.text_, sizeof(f.text_), "%s's size overflows", f.label_);
  return f;
}

// Points into this object, so the text lasts only as long as this exception does.
const char* AllocationFailure::what() const noexcept { return text_; }

}  // namespace quorvane
