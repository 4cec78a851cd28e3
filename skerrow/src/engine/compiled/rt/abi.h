/* The contract between the host and a loaded compiled module. The host hands the module its
 * runtime as a table of functions (so the shared object needs no symbol from the program), and
 * the module describes itself with sk_module. Bump SK_ABI_VERSION whenever anything here or in
 * wasm-rt.h changes: it is part of the cache key. */
#ifndef SK_ABI_H_
#define SK_ABI_H_

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SK_ABI_VERSION 3u
/* A host import failed: the message waits on the host side. */
#define SK_TRAP_HOST 100u

typedef struct sk_host_api {
  WASM_RT_NO_RETURN void (*trap)(uint32_t code);
  uint32_t (*register_func_type)(uint32_t params, uint32_t results, const uint32_t* types);
  void (*allocate_memory)(wasm_rt_memory_t*, uint32_t initial_pages, uint32_t max_pages);
  uint32_t (*grow_memory)(wasm_rt_memory_t*, uint32_t pages);
  void (*free_memory)(wasm_rt_memory_t*);
  void (*allocate_funcref_table)(wasm_rt_funcref_table_t*, uint32_t, uint32_t);
  void (*free_funcref_table)(wasm_rt_funcref_table_t*);
  uint32_t (*grow_funcref_table)(wasm_rt_funcref_table_t*, uint32_t, wasm_rt_funcref_t);
  void (*allocate_externref_table)(wasm_rt_externref_table_t*, uint32_t, uint32_t);
  void (*free_externref_table)(wasm_rt_externref_table_t*);
  uint32_t (*grow_externref_table)(wasm_rt_externref_table_t*, uint32_t, wasm_rt_externref_t);
  /* Nonzero: the guest must trap with SK_TRAP_HOST. */
  int (*call_import)(void* ctx, uint32_t index, const uint64_t* args, uint64_t* results);
} sk_host_api;

enum { SK_EXPORT_FUNC = 0, SK_EXPORT_MEMORY = 1, SK_EXPORT_OTHER = 2 };

typedef struct sk_export {
  uint32_t kind;
  /* Functions whose parameters and results are all i32 or i64, at most one result; else NULL. */
  void (*call)(void* instance, const uint64_t* args, uint64_t* results);
  wasm_rt_memory_t* (*memory)(void* instance);
} sk_export;

typedef struct sk_module_api {
  uint32_t abi;
  uint32_t instance_size;
  void (*bind)(const sk_host_api*);
  void (*instantiate)(void* instance, void* ctx);
  void (*release)(void* instance);
  uint64_t* (*fuel)(void* instance);           /* NULL when the module is not metered */
  uint32_t* (*stack)(void* instance);          /* NULL when the module is not metered */
  wasm_rt_memory_t* (*memory)(void* instance); /* memory 0, NULL when there is none */
  uint32_t export_count;
  const sk_export* exports; /* in the module's own export order */
} sk_module_api;

#ifdef __cplusplus
}
#endif

#endif /* SK_ABI_H_ */
