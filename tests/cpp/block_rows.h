// One row of the order-loop table (isa/block_table.h): a loop run
// through one access of its blocks, on many drawn cases, against the loop's
// exact form element by element.
#pragma once

#include <string>
#include <vector>

namespace quorvane {

struct BlockRow {
  std::string loop, access;
  int cases = 0, mismatches = 0;
  std::string first;  // what the first mismatch was
};

}  // namespace quorvane
