// The order-loop table of one instruction set: the rows of each group of
// loops (block_loops_*.cpp), in the table's order.
#include <vector>

#include "block_rows.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

void block_loop_rows_order_ops(std::vector<BlockRow>& out);
void block_loop_rows_exchange(std::vector<BlockRow>& out);
void block_loop_rows_rf_and_single_pool_adjoints(std::vector<BlockRow>& out);
void block_loop_rows_tabulated_adjoint(std::vector<BlockRow>& out);
void block_loop_rows_bound_pool(std::vector<BlockRow>& out);
void block_loop_rows_two_pool(std::vector<BlockRow>& out);
void block_loop_rows_three_pool(std::vector<BlockRow>& out);

// Every row of the table: loop x access x products rule.
std::vector<BlockRow> block_loop_rows() {
  std::vector<BlockRow> out;
  block_loop_rows_order_ops(out);
  block_loop_rows_exchange(out);
  block_loop_rows_rf_and_single_pool_adjoints(out);
  block_loop_rows_tabulated_adjoint(out);
  block_loop_rows_bound_pool(out);
  block_loop_rows_two_pool(out);
  block_loop_rows_three_pool(out);
  return out;
}

QUORVANE_END
