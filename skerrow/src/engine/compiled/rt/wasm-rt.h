/* The runtime interface that C code translated from a metered module is compiled against. The
 * sandbox owns it: memory accesses are bounds-checked (no guard pages or signal handlers inside
 * the desktop process), and the call-depth counter lives in a small header just before each
 * instance, so it is per instance and therefore per thread without thread-local storage in the
 * loaded code. Everything the code calls back into is forwarded to the host through sk_host_api
 * (abi.h). */
#ifndef WASM_RT_H_
#define WASM_RT_H_

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#define LIKELY(x) __builtin_expect(!!(x), 1)
#define wasm_rt_memcpy __builtin_memcpy
#define wasm_rt_unreachable __builtin_unreachable
#define WASM_RT_NO_RETURN __attribute__((noreturn))

#define WASM_RT_MEMCHECK_SIGNAL_HANDLER 0
#define WASM_RT_SKIP_SIGNAL_RECOVERY 1
#define WASM_RT_SIGNAL_RECOVERY_SUPPORTED 0
#define WASM_RT_MERGED_OOB_AND_EXHAUSTION_TRAPS 0
#define WASM_RT_USE_STACK_DEPTH_COUNT 1

/* The wasm2c whose output this header is written for (what `wasm2c --version` prints): the
 * translated code names these macros, types and functions as that version does, and another
 * version's code would not compile against them, or worse, compile and mean something else.
 * The compiled tier refuses any other wasm2c. */
#define SK_WASM2C_VERSION "1.0.32"

/* Sits right before every instance; the host sets the limit from the native stack left on the
 * calling thread when the outermost call enters the guest. */
typedef struct sk_frame_counter {
  uint32_t depth;
  uint32_t limit;
} sk_frame_counter;
#define SK_FRAME_COUNTER(inst) (((sk_frame_counter*)(void*)(inst))[-1])
#define wasm_rt_call_stack_depth (SK_FRAME_COUNTER(instance).depth)
#define WASM_RT_MAX_CALL_STACK_DEPTH (SK_FRAME_COUNTER(instance).limit)

typedef enum {
  WASM_RT_TRAP_NONE,
  WASM_RT_TRAP_OOB,
  WASM_RT_TRAP_INT_OVERFLOW,
  WASM_RT_TRAP_DIV_BY_ZERO,
  WASM_RT_TRAP_INVALID_CONVERSION,
  WASM_RT_TRAP_UNREACHABLE,
  WASM_RT_TRAP_CALL_INDIRECT,
  WASM_RT_TRAP_UNCAUGHT_EXCEPTION,
  WASM_RT_TRAP_EXHAUSTION,
  /* The causes that wasm2c merges into OOB and CALL_INDIRECT, told apart in its output (see
   * tell_traps_apart) because the interpreter names each one. */
  WASM_RT_TRAP_TABLE_OOB,
  WASM_RT_TRAP_UNDEFINED_ELEMENT,
  WASM_RT_TRAP_UNINITIALIZED_ELEMENT,
  WASM_RT_TRAP_INDIRECT_CALL_SIGNATURE,
} wasm_rt_trap_t;

typedef enum {
  WASM_RT_I32,
  WASM_RT_I64,
  WASM_RT_F32,
  WASM_RT_F64,
  WASM_RT_FUNCREF,
  WASM_RT_EXTERNREF,
} wasm_rt_type_t;

typedef void (*wasm_rt_function_ptr_t)(void);

typedef struct {
  uint32_t func_type;
  wasm_rt_function_ptr_t func;
  void* module_instance;
} wasm_rt_funcref_t;

static const wasm_rt_funcref_t wasm_rt_funcref_null_value = {0, NULL, NULL};

typedef void* wasm_rt_externref_t;
static const wasm_rt_externref_t wasm_rt_externref_null_value = NULL;

typedef struct wasm_rt_memory_t {
  uint8_t* data;
  uint32_t pages, max_pages;
  uint32_t size;
} wasm_rt_memory_t;

typedef struct {
  wasm_rt_funcref_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_funcref_table_t;

typedef struct {
  wasm_rt_externref_t* data;
  uint32_t max_size;
  uint32_t size;
} wasm_rt_externref_table_t;

bool wasm_rt_is_initialized(void);
WASM_RT_NO_RETURN void wasm_rt_trap(wasm_rt_trap_t);
uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...);
void wasm_rt_allocate_memory(wasm_rt_memory_t*, uint32_t initial_pages, uint32_t max_pages);
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t*, uint32_t pages);
void wasm_rt_free_memory(wasm_rt_memory_t*);
void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t*, uint32_t elements, uint32_t max_elements);
void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t*);
void wasm_rt_allocate_externref_table(wasm_rt_externref_table_t*, uint32_t elements, uint32_t max_elements);
void wasm_rt_free_externref_table(wasm_rt_externref_table_t*);
uint32_t wasm_rt_grow_funcref_table(wasm_rt_funcref_table_t*, uint32_t delta, wasm_rt_funcref_t init);
uint32_t wasm_rt_grow_externref_table(wasm_rt_externref_table_t*, uint32_t delta, wasm_rt_externref_t init);

#ifdef __cplusplus
}
#endif

#endif /* WASM_RT_H_ */
