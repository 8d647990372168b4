// RF models: how an RF pulse builds its rotation.
#pragma once

#include "epg/machine.h"

namespace quorvane {

// Flip angle and phase: T(alpha, psi).
struct HardRf {
  static constexpr bool needs_alpha = true;
  explicit HardRf(const EpgBuffers&) {}
  void start_item(const EpgBuffers&, const Item&) {}
  Rotation rotation(const EpgBuffers&, const Item&, i64, float alpha, float psi) const {
    return hard_rotation(alpha, psi);
  }
};

}  // namespace quorvane
