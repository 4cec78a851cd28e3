#include "guest_runtime.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace engine::compiled {

namespace {

constexpr uint64_t kPageBytes = 65536;
// wasm_rt_memory_t keeps its size in 32 bits: the compiled tier takes memories of at most this.
constexpr uint32_t kMaxPages = 65535;
// Bytes in front of each memory's data: the size of its reservation.
constexpr size_t kMemoryHeader = 4096;
// Freed memories kept per thread, already zeroed, for the next cast; what a thread cannot keep
// (and everything it kept when it ends) goes to a shared reserve, so a new thread's first cast
// finds a memory that is mapped and faulted in already.
constexpr size_t kPooledMemories = 8;
constexpr size_t kReservedMemories = 64;
// A freed memory is zeroed by hand and keeps its pages, so the next cast does not fault them in
// again: always up to kZeroByHand bytes, and up to kKeptPerMemory while the idle memories of all
// threads keep at most kKeptBytes that way. Beyond that the pages go back to the kernel.
constexpr size_t kZeroByHand = 256 * 1024;
constexpr size_t kKeptPerMemory = 8 * 1024 * 1024;
constexpr size_t kKeptBytes = 32 * 1024 * 1024;

struct Scope {
  std::jmp_buf env;
  uint32_t code = 0;
};

thread_local Scope* t_scope = nullptr;

WASM_RT_NO_RETURN void trap(uint32_t code) {
  Scope* s = t_scope;
  if (!s) std::abort();  // guest code runs only inside a scope
  s->code = code;
  std::longjmp(s->env, 1);
}

uint32_t register_func_type(uint32_t params, uint32_t results, const uint32_t* types) {
  static std::mutex mu;
  static std::map<std::vector<uint32_t>, uint32_t>* known = new std::map<std::vector<uint32_t>, uint32_t>();
  std::vector<uint32_t> key{params, results};
  key.insert(key.end(), types, types + params + results);
  std::lock_guard<std::mutex> lock(mu);
  auto it = known->find(key);
  if (it != known->end()) return it->second;
  const uint32_t index = static_cast<uint32_t>(known->size()) + 1;  // 0 is the null funcref's
  known->emplace(std::move(key), index);
  return index;
}

// ---- linear memories: reserved at their maximum, committed as they are touched ----

// Kept in the room in front of each memory's data.
struct MemoryHeader {
  size_t reservation = 0;
  size_t resident = 0;  // bytes from the start that may be faulted in (all of them zero while idle)
  size_t counted = 0;   // of those, what counts against kKeptBytes while the memory is idle
};

MemoryHeader& header_of(uint8_t* data) { return *reinterpret_cast<MemoryHeader*>(data - kMemoryHeader); }
size_t& reservation_of(uint8_t* data) { return header_of(data).reservation; }

std::atomic<size_t> g_kept_bytes{0};

bool count_kept(size_t bytes) {
  size_t cur = g_kept_bytes.load(std::memory_order_relaxed);
  do {
    if (bytes > kKeptBytes - std::min(cur, kKeptBytes)) return false;
  } while (!g_kept_bytes.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed));
  return true;
}

// A memory leaves the idle pools: what it kept no longer counts against the bound.
uint8_t* in_use(uint8_t* data) {
  if (data) {
    MemoryHeader& h = header_of(data);
    g_kept_bytes.fetch_sub(h.counted, std::memory_order_relaxed);
    h.counted = 0;
  }
  return data;
}

void unmap(uint8_t* data) {
  in_use(data);
  munmap(data - kMemoryHeader, reservation_of(data) + kMemoryHeader);
}

struct Reserve {
  std::mutex mu;
  std::vector<uint8_t*> free;
};

Reserve& reserve() {
  static Reserve* r = new Reserve();  // threads hand memories back to it while the program ends
  return *r;
}

void keep_or_unmap(uint8_t* data) {
  Reserve& r = reserve();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.free.size() < kReservedMemories) {
      r.free.push_back(data);
      return;
    }
  }
  unmap(data);
}

// The smallest memory in `pool` that holds `want` bytes, taken out of it; null when none does.
uint8_t* take_fitting(std::vector<uint8_t*>& pool, size_t want) {
  auto best = pool.end();
  for (auto it = pool.begin(); it != pool.end(); ++it)
    if (reservation_of(*it) >= want && (best == pool.end() || reservation_of(*it) < reservation_of(*best))) best = it;
  if (best == pool.end()) return nullptr;
  uint8_t* data = *best;
  pool.erase(best);
  return data;
}

struct MemoryPool {
  std::vector<uint8_t*> free;
  ~MemoryPool() {
    for (uint8_t* d : free) keep_or_unmap(d);
  }
};

thread_local MemoryPool t_memories;

void allocate_memory(wasm_rt_memory_t* mem, uint32_t initial, uint32_t max) {
  max = std::min(max, kMaxPages);
  const size_t want = std::max<size_t>(size_t{max} * kPageBytes, kPageBytes);
  uint8_t* data = in_use(take_fitting(t_memories.free, want));
  if (!data) {
    Reserve& r = reserve();
    std::lock_guard<std::mutex> lock(r.mu);
    data = in_use(take_fitting(r.free, want));
  }
  if (!data) {
    void* p = mmap(nullptr, want + kMemoryHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) trap(WASM_RT_TRAP_OOB);
    data = static_cast<uint8_t*>(p) + kMemoryHeader;
    header_of(data) = MemoryHeader{want, 0, 0};
  }
  mem->data = data;
  mem->pages = initial;
  mem->max_pages = max;
  mem->size = static_cast<uint32_t>(uint64_t{initial} * kPageBytes);
}

uint32_t grow_memory(wasm_rt_memory_t* mem, uint32_t delta) {
  const uint64_t old_pages = mem->pages;
  const uint64_t pages = old_pages + delta;
  if (pages > mem->max_pages || pages > kMaxPages || pages * kPageBytes > reservation_of(mem->data))
    return 0xffffffffu;
  mem->pages = static_cast<uint32_t>(pages);
  mem->size = static_cast<uint32_t>(pages * kPageBytes);
  return static_cast<uint32_t>(old_pages);
}

// The next guest finds the memory all zero: what this one wrote is wiped before it is pooled.
void free_memory(wasm_rt_memory_t* mem) {
  uint8_t* data = mem->data;
  if (!data) return;
  MemoryHeader& h = header_of(data);
  const size_t used = mem->size;
  // Pages past `used` that an earlier guest had were zeroed then, and this one could not reach them.
  const size_t resident = std::max(h.resident, used);
  if (resident <= kZeroByHand || (resident <= kKeptPerMemory && count_kept(resident))) {
    std::memset(data, 0, used);
    h.resident = resident;
    h.counted = resident <= kZeroByHand ? 0 : resident;
  } else {
    madvise(data, resident, MADV_DONTNEED);
    h.resident = 0;
    h.counted = 0;
  }
  auto& pool = t_memories.free;
  if (pool.size() < kPooledMemories) pool.push_back(data);
  else keep_or_unmap(data);
  mem->data = nullptr;
  mem->size = 0;
  mem->pages = 0;
}

// ---- tables ----

template <class Table, class Elem>
void allocate_table(Table* t, uint32_t elements, uint32_t max) {
  t->size = elements;
  t->max_size = max;
  t->data = elements ? static_cast<Elem*>(std::calloc(elements, sizeof(Elem))) : nullptr;
  if (elements && !t->data) trap(WASM_RT_TRAP_OOB);
}

template <class Table>
void free_table(Table* t) {
  std::free(t->data);
  t->data = nullptr;
  t->size = 0;
}

template <class Table, class Elem>
uint32_t grow_table(Table* t, uint32_t delta, Elem init) {
  const uint64_t old = t->size;
  const uint64_t size = old + delta;
  if (size > t->max_size) return 0xffffffffu;
  if (delta) {
    auto* data = static_cast<Elem*>(std::realloc(t->data, size * sizeof(Elem)));
    if (!data) return 0xffffffffu;
    for (uint64_t i = old; i < size; ++i) data[i] = init;
    t->data = data;
    t->size = static_cast<uint32_t>(size);
  }
  return static_cast<uint32_t>(old);
}

}  // namespace

// Defined with the instances: answers an import of the instance that `ctx` is.
int answer_import(void* ctx, uint32_t index, const uint64_t* args, uint64_t* results);

const sk_host_api& host_api() {
  static const sk_host_api api = {
      trap,
      register_func_type,
      allocate_memory,
      grow_memory,
      free_memory,
      allocate_table<wasm_rt_funcref_table_t, wasm_rt_funcref_t>,
      free_table<wasm_rt_funcref_table_t>,
      grow_table<wasm_rt_funcref_table_t, wasm_rt_funcref_t>,
      allocate_table<wasm_rt_externref_table_t, wasm_rt_externref_t>,
      free_table<wasm_rt_externref_table_t>,
      grow_table<wasm_rt_externref_table_t, wasm_rt_externref_t>,
      answer_import,
  };
  return api;
}

// Only trivially destructible objects live in this frame: the guest may long-jump back into it.
uint32_t run_scoped(void (*body)(void*), void* arg) {
  Scope scope;
  Scope* const outer = t_scope;
  t_scope = &scope;
  if (setjmp(scope.env) == 0) {
    body(arg);
    t_scope = outer;
    return 0;
  }
  t_scope = outer;
  return scope.code ? scope.code : static_cast<uint32_t>(WASM_RT_TRAP_UNREACHABLE);
}

namespace {
struct StackBounds {
  uintptr_t low = 0;
  bool known = false;
};
thread_local StackBounds t_stack;

// Generous per-frame estimate for translated functions, and what stays free for host frames.
constexpr uintptr_t kBytesPerFrame = 512;
constexpr uintptr_t kReservedBytes = 1024 * 1024;
constexpr uint32_t kMaxFrames = 20000;
}  // namespace

uint32_t frame_limit() {
  if (!t_stack.known) {
    t_stack.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) t_stack.low = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
  }
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (!t_stack.low || here <= t_stack.low + kReservedBytes) return t_stack.low ? 0 : 1000;
  return static_cast<uint32_t>(std::min<uintptr_t>((here - t_stack.low - kReservedBytes) / kBytesPerFrame, kMaxFrames));
}

}  // namespace engine::compiled
