// The interpreter-facing side of the module: argument parsing, checks, record
// building, and the release of the interpreter lock around each run.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "module/checks.h"
#include "module/dispatch.h"
#include "pool/worker_pool.h"

namespace quorvane {
namespace {

struct Args {
  PyObject* buffers;
  long long n_sets, n_sequences, n_steps, n_orders, n_readouts;
  int n_threads, real_mode;
  double flow_phase_scale, washout_scale;
  long long n_b1_rows, n_pulse_positions, n_pulse_nodes;
  double pulse_spacing;
  long long n_lineshape_nodes;
  double lineshape_spacing;
  int pool_model, options;
  long long n_extra_pools, n_pool_blocks, n_pool_layers;
};

constexpr Py_ssize_t max_entries = 101;

bool parse(PyObject* args, Args& a) {
  return PyArg_ParseTuple(args, "OLLLLLiiddLLLdLdiiLLL", &a.buffers, &a.n_sets, &a.n_sequences,
                          &a.n_steps, &a.n_orders, &a.n_readouts, &a.n_threads, &a.real_mode,
                          &a.flow_phase_scale, &a.washout_scale, &a.n_b1_rows,
                          &a.n_pulse_positions, &a.n_pulse_nodes, &a.pulse_spacing,
                          &a.n_lineshape_nodes, &a.lineshape_spacing, &a.pool_model,
                          &a.options, &a.n_extra_pools, &a.n_pool_blocks,
                          &a.n_pool_layers) != 0;
}

PyObject* value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

// Checks the list and the dimensions, then converts every entry in order.
bool read_addresses(const Args& a, Py_ssize_t count, void* out[max_entries]) {
  if (!PySequence_Check(a.buffers)) return value_error("wrong number of buffer pointers");
  const Py_ssize_t length = PySequence_Size(a.buffers);
  if (length < 0) PyErr_Clear();
  if (length != count) return value_error("wrong number of buffer pointers");
  if (a.n_sequences < 1 || a.n_orders < 1 || a.n_sets < 0 || a.n_steps < 0 ||
      a.n_readouts < 0 || a.n_b1_rows < 1) {
    return value_error(invalid_dimensions);
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_GetItem(a.buffers, i);
    if (!item) return false;
    // Any integer-like object (a numpy integer, say) is an address.
    PyObject* index = PyNumber_Index(item);
    Py_DECREF(item);
    if (!index) return false;
    void* p = PyLong_AsVoidPtr(index);
    Py_DECREF(index);
    if (!p && PyErr_Occurred()) return false;
    out[i] = p;
  }
  return true;
}

// Entry `name` of a mode's buffer list, null where the list has none.
template <class T>
T* entry(Mode mode, void* const* e, std::string_view name) {
  const int i = entry_position(mode, name);
  return i < 0 ? nullptr : static_cast<T*>(e[i]);
}

// Entry `name` + `suffix`, for the per-input lists.
template <class T>
T* entry(Mode mode, void* const* e, const char* name, const char* suffix) {
  return entry<T>(mode, e, std::string(name) + suffix);
}

// Fills the EpgBuffers shared by every function from the entries of the
// mode's list, by name.
EpgBuffers base_record(const Args& a, void* const* e, Mode mode, bool signal) {
  EpgBuffers b;
  std::memset(&b, 0, sizeof(b));
  const float** inputs[17] = {&b.t1,
                              &b.t2,
                              &b.receive_scale,
                              &b.b1_scale,
                              &b.phase_offset,
                              &b.off_resonance,
                              &b.inversion_efficiency,
                              &b.diffusion,
                              &b.velocity,
                              &b.bound_fraction,
                              &b.bound_exchange_rate,
                              &b.bound_t1,
                              &b.second_pool_fraction,
                              &b.second_pool_exchange_rate,
                              &b.second_pool_t1,
                              &b.second_pool_t2,
                              &b.second_pool_offset};
  for (int d = 0; d < 17; ++d) *inputs[d] = entry<const float>(mode, e, differentiable_name(d));
  b.step_duration = entry<const float>(mode, e, "step_duration");
  b.event_kind = entry<const i32>(mode, e, "event_kind");
  b.flip_angle = entry<const float>(mode, e, "flip_angle");
  b.rf_phase = entry<const float>(mode, e, "rf_phase");
  b.step_flags = entry<const u8>(mode, e, "step_flags");
  b.readout_slot = entry<const i32>(mode, e, "readout_slot");
  b.b1_row = entry<const i32>(mode, e, "b1_row");
  b.saturation_factor = entry<const float>(mode, e, "saturation_factor");
  b.rf_offset = entry<const float>(mode, e, "rf_offset");
  if (signal) {
    b.signal_re = entry<float>(mode, e, "signal_re");
    b.signal_im = entry<float>(mode, e, "signal_im");
  }
  b.n_sets = a.n_sets;
  b.n_sequences = a.n_sequences;
  b.flow_phase_scale = static_cast<float>(a.flow_phase_scale);
  b.washout_scale = static_cast<float>(a.washout_scale);
  b.use_off_resonance = (a.options & use_off_resonance_bit) != 0;
  b.use_flow = (a.options & use_flow_bit) != 0;
  b.use_diffusion = (a.options & use_diffusion_bit) != 0;
  b.use_b1 = (a.options & use_b1_bit) != 0;
  b.use_receive_scale = (a.options & use_receive_scale_bit) != 0;
  b.use_inversion_efficiency = (a.options & use_inversion_efficiency_bit) != 0;
  b.n_b1_rows = a.n_b1_rows;
  b.pulse_table = entry<const float>(mode, e, "pulse_table");
  b.pulse_index = entry<const i32>(mode, e, "pulse_index");
  b.n_pulse_nodes = a.n_pulse_nodes;
  b.spinor_table = entry<const float>(mode, e, "spinor_table");
  b.spinor_row = entry<const i32>(mode, e, "spinor_row");
  b.n_pulse_positions = a.n_pulse_positions;
  b.pulse_spacing = static_cast<float>(a.pulse_spacing);
  b.lineshape_table = entry<const float>(mode, e, "lineshape_table");
  b.n_lineshape_nodes = a.n_lineshape_nodes;
  b.lineshape_spacing = static_cast<float>(a.lineshape_spacing);
  if (a.pool_model == 4 || a.pool_model == 5) {
    b.pool_table = entry<const float>(mode, e, "pool_table");
    b.pool_block = entry<const i32>(mode, e, "pool_block");
    b.n_extra_pools = a.n_extra_pools;
    b.n_pool_blocks = a.n_pool_blocks;
    b.n_pool_layers = a.n_pool_layers;
    b.has_bound_compartment = a.pool_model == 5;
  }
  return b;
}

// Table extents the kernels divide by or index with, then the pool table.
bool check_tables(const Args& a, const EpgBuffers& b) {
  if (!b.spinor_table && b.pulse_table && (b.n_pulse_positions < 1 || b.n_pulse_nodes < 2)) {
    value_error(invalid_dimensions);
    return false;
  }
  if (b.lineshape_table && b.n_lineshape_nodes < 2) {
    value_error(invalid_dimensions);
    return false;
  }
  if (a.pool_model == 4 || a.pool_model == 5) {
    if (!b.pool_table || !b.pool_block || b.n_extra_pools < 1 || b.n_pool_blocks < 1 ||
        b.n_pool_layers < 1 || (a.pool_model == 5 && !b.lineshape_table)) {
      value_error("invalid pool table");
      return false;
    }
  }
  return true;
}

Pools pools_of(const Args& a, const EpgBuffers& b) {
  return Pools{normalise_pool_model(a.pool_model), b.pool_table,    b.pool_block,
               b.n_extra_pools,                    b.n_pool_blocks, b.n_pool_layers,
               b.has_bound_compartment};
}

// Sets the Python exception for a C++ failure; the lock must be held.
void raise_current() {
  try {
    throw;
  } catch (const RunStopped&) {
    // A signal handler raised in a poll, and its exception is set.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const AllocationFailure& ex) {
    PyErr_SetString(PyExc_MemoryError, ex.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& ex) {
    PyErr_SetString(PyExc_RuntimeError, ex.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown failure in a kernel run");
  }
}

// Chooses the kernel with the lock held; null result: the exception is set.
template <class Make>
auto choose(Make make) -> decltype(make()) {
  try {
    auto plan = make();
    if (!plan.kernel) {
      PyErr_SetString(PyExc_NotImplementedError, plan.missing.c_str());
      plan.kernel = nullptr;
    }
    return plan;
  } catch (...) {
    raise_current();
    return {};
  }
}

// How often a call on the main thread looks for signals while it waits.
constexpr std::chrono::milliseconds signal_period{5};

// The set-step-orders per task from which a call watches for signals: on
// one processor some 5 ms of the mode's fastest kernels and 0.1 to 0.25 s of
// its slowest. Shorter calls are over before a Ctrl-C is missed, and handing
// their tasks to pool threads (0.1 to 0.2 ms to wake them and be woken) would
// add to them: they run as on any other thread.
double watched_work(Mode mode) {
  switch (mode) {
    case Mode::forward:
      return 1 << 22;
    case Mode::jvp:
      return 1 << 21;
    case Mode::vjp:
      return 1 << 19;
    default:
      return 1 << 18;
  }
}

bool worth_watching(const Args& a, Mode mode, i64 n_tasks) {
  const double work = static_cast<double>(a.n_sets) * static_cast<double>(a.n_sequences) *
                      static_cast<double>(a.n_steps) * static_cast<double>(a.n_orders);
  return work >= watched_work(mode) * static_cast<double>(std::max<i64>(n_tasks, 1));
}

// The thread that runs the signal handlers: the interpreter's main thread,
// looked up on the first call, and in a child made by fork the forking
// thread, as the interpreter has it there. 0: unknown. The interpreter lock
// guards both (the lookup may let other threads run in between: they see 0).
unsigned long main_thread_id = 0;
bool main_thread_looked_up = false;

unsigned long find_main_thread() {
  unsigned long id = 0;
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
  if (ident) id = PyLong_AsUnsignedLong(ident);
  Py_XDECREF(ident);
  Py_XDECREF(main);
  Py_XDECREF(threading);
  if (PyErr_Occurred()) {
    // Without it calls just run as on any other thread.
    PyErr_Clear();
    id = 0;
  }
  pthread_atfork(nullptr, nullptr, [] { main_thread_id = PyThread_get_thread_ident(); });
  return id;
}

bool on_main_thread() {
  if (!main_thread_looked_up) {
    main_thread_looked_up = true;
    main_thread_id = find_main_thread();
  }
  return main_thread_id != 0 && PyThread_get_thread_ident() == main_thread_id;
}

// The poll of a waiting call: takes the interpreter lock just to run the
// signal handlers; true when one of them raised.
bool signal_raised(void* context) noexcept {
  PyThreadState** state = static_cast<PyThreadState**>(context);
  PyEval_RestoreThread(*state);
  const bool raised = PyErr_CheckSignals() != 0;
  *state = PyEval_SaveThread();
  return raised;
}

// Runs `body` with the interpreter lock released; a C++ failure inside is
// raised once the lock is back. Signals reach only the main thread, so a call
// there that is worth it leaves its tasks to pool threads and waits, watching
// for signals (KeyboardInterrupt, or whatever the handler raised, stops it).
template <class Plan, class Body>
PyObject* without_lock(const Args& a, Mode mode, const Plan& plan, Body body) {
  std::exception_ptr failure;
  const bool watched = worth_watching(a, mode, plan.n_tasks) && on_main_thread();
  PyThreadState* state = PyEval_SaveThread();
  const Watch watch{&signal_raised, &state, signal_period};
  const Watch* outer = watched ? watch_runs(&watch) : nullptr;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  if (watched) watch_runs(outer);
  PyEval_RestoreThread(state);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      raise_current();
    }
    return nullptr;
  }
  Py_RETURN_NONE;
}

CallExtents extents_of(const Args& a) {
  CallExtents x;
  x.n_sets = a.n_sets;
  x.n_sequences = a.n_sequences;
  x.n_steps = a.n_steps;
  x.n_readouts = a.n_readouts;
  x.n_b1_rows = a.n_b1_rows;
  x.pool_model = a.pool_model;
  x.options = a.options;
  x.n_extra_pools = a.n_extra_pools;
  x.n_pool_blocks = a.n_pool_blocks;
  x.n_pool_layers = a.n_pool_layers;
  x.n_pulse_positions = a.n_pulse_positions;
  x.n_pulse_nodes = a.n_pulse_nodes;
  x.n_lineshape_nodes = a.n_lineshape_nodes;
  return x;
}

// Extents that no buffer can have; false: the ValueError is set. Before the
// kernel choice, which already scans per-set inputs.
bool check_extents(Mode mode, const Args& a, void* const* e) {
  if (extents_fit(mode, e, extents_of(a))) return true;
  value_error(invalid_dimensions);
  return false;
}

// The buffers and indices the chosen kernel follows; false: the ValueError is set.
bool check_reads(Mode mode, const Args& a, void* const* e, KernelKind kind) {
  std::string message;
  try {
    message = check_call(mode, e, extents_of(a), kind);
  } catch (...) {
    raise_current();
    return false;
  }
  if (message.empty()) return true;
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

PyObject* simulate(PyObject*, PyObject* args) {
  Args a;
  void* e[max_entries];
  if (!parse(args, a) || !read_addresses(a, 41, e)) return nullptr;
  const EpgBuffers b = base_record(a, e, Mode::forward, true);
  if (!check_tables(a, b) || !check_extents(Mode::forward, a, e)) return nullptr;
  const bool lanes = lanes_requested();
  auto plan = choose([&] { return plan_forward(b, a.pool_model, a.real_mode, a.n_threads, lanes); });
  if (!plan.kernel || !check_reads(Mode::forward, a, e, plan.kind)) return nullptr;
  return without_lock(a, Mode::forward, plan, [&] {
    run_forward(b, plan, a.n_steps, a.n_orders, a.n_readouts);
  });
}

PyObject* simulate_jvp(PyObject*, PyObject* args) {
  Args a;
  void* e[max_entries];
  if (!parse(args, a) || !read_addresses(a, 61, e)) return nullptr;
  JvpBuffers b;
  std::memset(&b, 0, sizeof(b));
  const Mode m = Mode::jvp;
  b.base = base_record(a, e, m, true);
  for (int d = 0; d < n_differentiable; ++d) {
    b.tangents[d] = entry<const float>(m, e, differentiable_name(d), "_tangent");
  }
  b.spinor_table_tangent = entry<const float>(m, e, "spinor_table_tangent");
  b.pool_table_tangent = entry<const float>(m, e, "pool_table_tangent");
  if (!check_tables(a, b.base) || !check_extents(Mode::jvp, a, e)) return nullptr;
  const Pools pools = pools_of(a, b.base);
  auto plan = choose([&] { return plan_jvp(b, pools, a.real_mode, a.n_threads); });
  if (!plan.kernel || !check_reads(Mode::jvp, a, e, plan.kind)) return nullptr;
  return without_lock(a, Mode::jvp, plan, [&] {
    dispatch_jvp(b, plan, a.n_steps, a.n_orders, a.n_readouts);
  });
}

PyObject* simulate_vjp(PyObject*, PyObject* args) {
  Args a;
  void* e[max_entries];
  if (!parse(args, a) || !read_addresses(a, 61, e)) return nullptr;
  VjpBuffers b;
  std::memset(&b, 0, sizeof(b));
  const Mode m = Mode::vjp;
  b.base = base_record(a, e, m, false);
  b.signal_cotangent[0] = entry<const float>(m, e, "signal_cotangent_re");
  b.signal_cotangent[1] = entry<const float>(m, e, "signal_cotangent_im");
  // The per-set gradients, then those of flip_angle, rf_phase and step_duration.
  const char* const last[3] = {"flip_angle", "rf_phase", "step_duration"};
  for (int i = 0; i < n_differentiable; ++i) {
    b.gradients[i] = entry<float>(m, e, i < 17 ? differentiable_name(i) : last[i - 17], "_gradient");
  }
  b.spinor_table_cotangent = entry<float>(m, e, "spinor_table_cotangent");
  b.pool_table_cotangent = entry<float>(m, e, "pool_table_cotangent");
  if (!check_tables(a, b.base)) return nullptr;
  if ((a.pool_model == 4 || a.pool_model == 5) && !b.pool_table_cotangent) {
    return value_error("a tabulated run needs its table's cotangent");
  }
  if (!check_extents(Mode::vjp, a, e)) return nullptr;
  auto plan = choose([&] { return plan_vjp(b, a.pool_model, a.real_mode, a.n_threads); });
  if (!plan.kernel || !check_reads(Mode::vjp, a, e, plan.kind)) return nullptr;
  std::unique_ptr<VjpScratch> scratch;
  try {
    scratch = std::make_unique<VjpScratch>(plan, a.n_sets, a.n_sequences, a.n_steps,
                                           a.n_b1_rows);
  } catch (...) {
    raise_current();
    return nullptr;
  }
  PyObject* result = without_lock(a, Mode::vjp, plan, [&] {
    run_vjp(b, plan, *scratch, a.n_steps, a.n_orders, a.n_readouts);
    reduce_vjp(b, *scratch);
  });
  scratch.reset();  // freed with the lock held again
  return result;
}

PyObject* simulate_vjp_jvp(PyObject*, PyObject* args) {
  Args a;
  void* e[max_entries];
  if (!parse(args, a) || !read_addresses(a, 101, e)) return nullptr;
  VjpJvpBuffers b;
  std::memset(&b, 0, sizeof(b));
  const Mode m = Mode::vjp_jvp;
  b.base = base_record(a, e, m, false);
  for (int d = 0; d < n_differentiable; ++d) {
    const char* name = differentiable_name(d);
    b.tangents[d] = entry<const float>(m, e, name, "_tangent");
    b.gradients[d] = entry<float>(m, e, name, "_gradient");
    b.gradient_tangents[d] = entry<float>(m, e, name, "_gradient_tangent");
  }
  b.signal_cotangent[0] = entry<const float>(m, e, "signal_cotangent_re");
  b.signal_cotangent[1] = entry<const float>(m, e, "signal_cotangent_im");
  b.spinor_table_tangent = entry<const float>(m, e, "spinor_table_tangent");
  b.spinor_table_cotangent = entry<float>(m, e, "spinor_table_cotangent");
  b.spinor_table_cotangent_tangent = entry<float>(m, e, "spinor_table_cotangent_tangent");
  b.pool_table_tangent = entry<const float>(m, e, "pool_table_tangent");
  b.pool_table_cotangent = entry<float>(m, e, "pool_table_cotangent");
  b.pool_table_cotangent_tangent = entry<float>(m, e, "pool_table_cotangent_tangent");
  if (!check_tables(a, b.base)) return nullptr;
  if ((a.pool_model == 4 || a.pool_model == 5) &&
      (!b.pool_table_cotangent || !b.pool_table_cotangent_tangent)) {
    return value_error("a tabulated run needs its table's cotangent");
  }
  if (!check_extents(Mode::vjp_jvp, a, e)) return nullptr;
  const Pools pools = pools_of(a, b.base);
  auto plan = choose([&] { return plan_second_order(b, pools, a.real_mode, a.n_threads); });
  if (!plan.kernel || !check_reads(Mode::vjp_jvp, a, e, plan.kind)) return nullptr;
  return without_lock(a, Mode::vjp_jvp, plan, [&] {
    dispatch_second_order(b, plan, a.n_steps, a.n_orders, a.n_readouts);
  });
}

PyMethodDef methods[] = {
    {"simulate", simulate, METH_VARARGS, "Run a fused CPU EPG state machine."},
    {"simulate_jvp", simulate_jvp, METH_VARARGS, "Run a fused CPU EPG JVP."},
    {"simulate_vjp", simulate_vjp, METH_VARARGS, "Run a fused CPU EPG VJP."},
    {"simulate_vjp_jvp", simulate_vjp_jvp, METH_VARARGS,
     "Run a fused CPU EPG forward-over-reverse pass."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_pelmodo", "Torch-free CPU EPG kernels.",
                          -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quorvane

PyMODINIT_FUNC PyInit__pelmodo(void) {
  PyObject* m = PyModule_Create2(&quorvane::module_def, 3);
  if (!m) return nullptr;
  if (PyModule_AddIntConstant(m, "multiversioned", 0) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
