/*
 * Turns a metered WebAssembly module into what the C build needs: a rewritten module for wasm2c, C
 * glue between its output and the host, and a list of the exports. `translate` first checks the
 * module and sets the function bodies aside, then generates the glue while renaming and adding
 * exports in the IR, and finally writes the IR out and puts the bodies back. Once wasm2c has run,
 * `adapt_translated` edits the C file it wrote so that merged trap causes become distinct.
 * Failures come back as text, where an empty string means success, and a refused module stays on
 * the interpreter.
 */
#include "translate.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "../features.h"
#include "code_section.h"
#include "skerrow/engine/hex.h"
#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader-nop.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/ir.h"
#include "wabt/stream.h"

namespace engine::compiled {

namespace {

using wabt::Type;

// wasm2c 1.0.32 cannot translate SIMD (it aborts): such modules stay on the interpreter.
struct SimdScan : wabt::BinaryReaderNop {
  bool simd = false;
  wabt::Result OnOpcode(wabt::Opcode op) override {
    // 0xfd is the prefix byte of the vector instructions in the WebAssembly binary format.
    if (op.GetPrefix() == 0xfd) simd = true;
    return wabt::Result::Ok;
  }
  // Types are scanned as well as opcodes, because a v128 can appear in a signature, a local or a
  // global without a single vector instruction, for example a function that returns its parameter.
  wabt::Result OnFuncType(wabt::Index, wabt::Index np, Type* p, wabt::Index nr, Type* r) override {
    for (wabt::Index i = 0; i < np; ++i) simd |= p[i] == Type::V128;
    for (wabt::Index i = 0; i < nr; ++i) simd |= r[i] == Type::V128;
    return wabt::Result::Ok;
  }
  wabt::Result OnLocalDecl(wabt::Index, wabt::Index, Type type) override {
    simd |= type == Type::V128;
    return wabt::Result::Ok;
  }
  wabt::Result BeginGlobal(wabt::Index, Type type, bool) override {
    simd |= type == Type::V128;
    return wabt::Result::Ok;
  }
};

// wasm2c's name mangling (1.0.32): letters, digits and '_' stay, except 'Z'; the rest is
// 'Z' and two hexadecimal digits.
std::string mangle(const std::string& name) {
  std::string out;
  // Taken as unsigned char because `isalnum` is undefined for negative values, which bytes from
  // 0x80 up would be where char is signed. For example `a-b` becomes `aZ2Db` and `Z` becomes
  // `Z5A`.
  for (unsigned char c : name) {
    if (c != 'Z' && (std::isalnum(c) || c == '_')) {
      out += static_cast<char>(c);
    } else {
      out += 'Z';
      append_hex(out, c, HexCase::Upper);
    }
  }
  return out;
}

// Accepts letters, digits and '_', but not the empty string. A leading digit passes, which does no
// harm in the glue since the name follows a `Z_` there.
bool plain_identifier(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// Returns null for references and other types the glue cannot pass. Callers must rule those out
// before they stream the result.
const char* c_type(Type t) {
  switch (t) {
    case Type::I32: return "u32";
    case Type::I64: return "u64";
    case Type::F32: return "f32";
    case Type::F64: return "f64";
    default: return nullptr;
  }
}

// Covers the two integer types alone, so an exported function with a float in its signature is
// listed but not callable, while imports may use floats through `c_type`.
std::optional<ValType> val_type(Type t) {
  if (t == Type::I32) return ValType::I32;
  if (t == Type::I64) return ValType::I64;
  return std::nullopt;
}

// A value of type `t` held in the u64 `slot`, and back.
std::string to_bits(Type t, const std::string& value, const std::string& slot) {
  // A 32-bit value fills the low half of the slot and leaves the upper half zero: an i32 of -1
  // becomes 0x00000000FFFFFFFF, and the f32 1.0 becomes 0x3F800000. Floats are copied with memcpy,
  // since a cast would convert the number instead of keeping its bits. The default case is F64, as
  // `glue_imports` has refused the types without a C type.
  switch (t) {
    case Type::I32: return slot + " = (uint64_t)(uint32_t)" + value + ";";
    case Type::I64: return slot + " = (uint64_t)" + value + ";";
    case Type::F32: return "{ uint32_t b; memcpy(&b, &" + value + ", 4); " + slot + " = b; }";
    default: return "memcpy(&" + slot + ", &" + value + ", 8);";
  }
}

// The generated text declares `var` itself, so it can appear once per C scope. Narrowing drops the
// upper half of the slot for 32-bit types.
std::string from_bits(Type t, const std::string& slot, const std::string& var) {
  switch (t) {
    case Type::I32: return c_type(t) + std::string(" ") + var + " = (u32)" + slot + ";";
    case Type::I64: return c_type(t) + std::string(" ") + var + " = " + slot + ";";
    case Type::F32: return "f32 " + var + "; { uint32_t b = (uint32_t)" + slot + "; memcpy(&" + var + ", &b, 4); }";
    default: return "f64 " + var + "; memcpy(&" + var + ", &" + slot + ", 8);";
  }
}

// The runtime functions wasm2c's output calls, most of them forwarded to the host through `H`,
// which `sk_bind` sets before anything else runs. In `wasm_rt_register_func_type` the extra array
// element keeps the length above zero for a type without parameters and results.
constexpr const char* kGlueHead = R"(/* Generated glue between the translated module and the host. */
#include <stdarg.h>
#include <string.h>
#include "abi.h"
#include "m.h"

static const sk_host_api* H;

bool wasm_rt_is_initialized(void) { return true; }
void wasm_rt_trap(wasm_rt_trap_t code) { H->trap((uint32_t)code); }
uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  uint32_t types[params + results + 1];
  va_list ap;
  va_start(ap, results);
  for (uint32_t i = 0; i < params + results; ++i) types[i] = (uint32_t)va_arg(ap, int);
  va_end(ap);
  return H->register_func_type(params, results, types);
}
void wasm_rt_allocate_memory(wasm_rt_memory_t* m, uint32_t i, uint32_t x) { H->allocate_memory(m, i, x); }
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* m, uint32_t d) { return H->grow_memory(m, d); }
void wasm_rt_free_memory(wasm_rt_memory_t* m) { H->free_memory(m); }
void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* t, uint32_t n, uint32_t x) { H->allocate_funcref_table(t, n, x); }
void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* t) { H->free_funcref_table(t); }
uint32_t wasm_rt_grow_funcref_table(wasm_rt_funcref_table_t* t, uint32_t d, wasm_rt_funcref_t v) { return H->grow_funcref_table(t, d, v); }
void wasm_rt_allocate_externref_table(wasm_rt_externref_table_t* t, uint32_t n, uint32_t x) { H->allocate_externref_table(t, n, x); }
void wasm_rt_free_externref_table(wasm_rt_externref_table_t* t) { H->free_externref_table(t); }
uint32_t wasm_rt_grow_externref_table(wasm_rt_externref_table_t* t, uint32_t d, wasm_rt_externref_t v) { return H->grow_externref_table(t, d, v); }

)";

// The checks of an indirect call one by one, in the interpreter's order, each with its own trap.
constexpr const char* kCallIndirect = R"(#define CALL_INDIRECT(table, t, ft, x, ...)                                        \
  ((LIKELY((x) < table.size) || TRAP(UNDEFINED_ELEMENT)),                             \
   (LIKELY(table.data[x].func != NULL) || TRAP(UNINITIALIZED_ELEMENT)),               \
   (LIKELY(table.data[x].func_type == func_types[ft]) || TRAP(INDIRECT_CALL_SIGNATURE)), \
   ((t)table.data[x].func)(__VA_ARGS__))
)";

// wasm2c's table helpers (segment initialisation, copy, get, set, fill) sit between these two
// lines of its output.
constexpr const char* kTableHelpersBegin = "static inline void funcref_table_init(";
constexpr const char* kTableHelpersEnd = "DEFINE_TABLE_FILL(externref)";

}  // namespace

// Makes two edits: it replaces the CALL_INDIRECT macro, then renames the trap inside the table
// helpers. When the second one fails the string already holds the first, so a caller must discard
// the text if a reason comes back.
std::string tell_traps_apart(std::string* c_source) {
  std::string& c = *c_source;
  const std::string unexpected = "the C translator's output has an unexpected form";
  // The macro runs from its #define to the first line that does not continue it.
  const size_t define = c.find("#define CALL_INDIRECT(");
  if (define == std::string::npos) return unexpected;
  size_t end = define;
  for (;;) {
    end = c.find('\n', end);
    if (end == std::string::npos) return unexpected;
    // A backslash right before the newline continues the macro. The loop leaves `end` just past
    // the last newline, so that newline is replaced too, and the new macro brings its own.
    const bool continued = end > 0 && c[end - 1] == '\\';
    ++end;
    if (!continued) break;
  }
  // Replacing the macro is right as long as it still raises the one merged cause; without it, this
  // is not the layout the replacement was written for.
  if (c.substr(define, end - define).find("TRAP(CALL_INDIRECT)") == std::string::npos) return unexpected;
  c.replace(define, end - define, kCallIndirect);

  const size_t begin = c.find(kTableHelpersBegin);
  // A missing begin marker is passed on as npos, so the single test below covers both markers.
  const size_t stop = begin == std::string::npos ? begin : c.find(kTableHelpersEnd, begin);
  if (stop == std::string::npos) return unexpected;
  const std::string from = "TRAP(OOB)", to = "TRAP(TABLE_OOB)";
  // Bounds the edit to the table helpers, because the same `TRAP(OOB)` outside them means memory.
  // Each replacement makes the text 6 characters longer (9 to 15), so `limit` moves along with the
  // end marker: after three edits it lies 18 further on. Without that, the last occurrences could
  // fall outside the range.
  size_t at = begin, edited = 0, limit = stop;
  while ((at = c.find(from, at)) != std::string::npos && at < limit) {
    c.replace(at, from.size(), to);
    at += to.size();
    limit += to.size() - from.size();
    ++edited;
  }
  // Finding both markers but no trap between them also counts as an unexpected form, since table
  // faults would then still be reported as memory faults.
  return edited ? "" : unexpected;
}

std::string adapt_translated(const std::string& c_path) {
  std::string c;
  {
    // The inner scope closes the input before the same path is truncated for writing. The file is
    // rewritten after the edit has succeeded, so a refused one keeps its content.
    std::ifstream in(c_path, std::ios::binary);
    if (!in) return "the C translator's output cannot be read";
    c.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (std::string why = tell_traps_apart(&c); !why.empty()) return why;
  std::ofstream out(c_path, std::ios::binary | std::ios::trunc);
  out.write(c.data(), static_cast<std::streamsize>(c.size()));
  // Closing flushes the buffer, so a late write error such as a full disk shows in the stream
  // state tested next. A failed open ends up there as well.
  out.close();
  return out ? "" : "the C translator's output cannot be written";
}

namespace {

// Why the module cannot go through wasm2c and the runtime header, or "": it must parse, use no
// SIMD, and keep every memory's size in 32 bits (a memory that may reach 4 GiB stays
// interpreted). Sets the code aside and reads the rest of the module into `m`.
std::string check(const std::vector<uint8_t>& metered_wasm, CodeAside* aside, wabt::Module* m) {
  const wabt::Features features = meter::sandbox_features();
  SimdScan scan;
  wabt::ReadBinaryOptions opts(features, nullptr, false, true, false);
  // The scan needs the complete module: its opcode callback sees the function bodies, which are
  // gone from the copy read into `m` below.
  if (wabt::Failed(wabt::ReadBinary(metered_wasm.data(), metered_wasm.size(), &scan, opts)))
    return "the module does not parse";
  if (scan.simd) return "the module uses SIMD, which the C translator cannot handle";
  *aside = set_code_aside(metered_wasm);
  wabt::Errors errors;
  if (!aside->ok ||
      wabt::Failed(wabt::ReadBinaryIr("module.wasm", aside->module.data(), aside->module.size(), opts, &errors, m)))
    return "the module does not parse";
  // 65535 pages of 64 KiB are 4 GiB less 64 KiB, the largest size that fits in 32 bits; 65536
  // pages would be 2^32 bytes and wrap to 0. A memory without a maximum is refused for the same
  // reason.
  for (const wabt::Memory* mem : m->memories)
    if (!mem->page_limits.has_max || mem->page_limits.max > 65535) return "the module's memory may grow to 4 GiB";
  return "";
}

// Imports: each forwards to the host by its position among the module's function imports.
// Fills the names of the modules imported from, in order; returns why the imports cannot be
// glued, or "".
std::string glue_imports(const wabt::Module& m, std::ostream& glue, std::vector<std::string>* import_modules) {
  // wasm2c gives every import of one name a single C function: a module that imports a name
  // twice gets one definition, answered as the first of them (both reach the same host function).
  std::vector<const wabt::FuncImport*> defined;
  // Counts the function imports including repeated names, since the host looks them up by
  // position. For imports a, b, a, c the glue defines a with 0, b with 1 and c with 3.
  uint32_t index = 0;
  for (wabt::Import* im : m.imports) {
    auto* fi = wabt::dyn_cast<wabt::FuncImport>(im);
    if (!fi) return "the module imports something other than functions";
    // Import names reach wasm2c's output verbatim (in comments): only plain identifiers pass.
    if (!plain_identifier(im->module_name) || !plain_identifier(im->field_name))
      return "an import name is not a plain identifier";
    const wabt::FuncSignature& sig = fi->func.decl.sig;
    if (sig.result_types.size() > 1) return "an import returns several values";
    // Checked before any text is written, because the code below streams what `c_type` returns
    // without testing for null.
    bool known = true;
    for (Type t : sig.param_types) known &= c_type(t) != nullptr;
    for (Type t : sig.result_types) known &= c_type(t) != nullptr;
    if (!known) return "an import takes or returns references";
    auto same_name = std::find_if(defined.begin(), defined.end(), [&](const auto& d) {
      return d->module_name == im->module_name && d->field_name == im->field_name;
    });
    if (same_name != defined.end()) {
      // One C function cannot serve two signatures, so the repeated import must match the first
      // exactly.
      if (!((*same_name)->func.decl.sig == sig)) return "the module imports one name with two signatures";
      ++index;
      continue;
    }
    defined.push_back(fi);
    // Holds each module name once, in order of first use. `glue_module_api` passes one context
    // argument per entry to wasm2c's instantiate function, so a repeated name here would give that
    // call too many arguments.
    if (std::find(import_modules->begin(), import_modules->end(), im->module_name) == import_modules->end())
      import_modules->push_back(im->module_name);
    const std::string mod = mangle(im->module_name);
    const std::string ret = sig.result_types.empty() ? "void" : c_type(sig.result_types[0]);
    // An import `env`.`log` taking an i32 and returning an i64 starts as `u64 Z_envZ_log(struct
    // Z_env_instance_t* ctx, u32 a0`. The name must match the one wasm2c mangles for itself, or
    // the parts do not link.
    glue << ret << " Z_" << mod << "Z_" << mangle(im->field_name) << "(struct Z_" << mod << "_instance_t* ctx";
    for (size_t i = 0; i < sig.param_types.size(); ++i) glue << ", " << c_type(sig.param_types[i]) << " a" << i;
    // The spare element keeps the argument array from having length zero when there are no
    // parameters. Both arrays start zeroed, so a result slot the host leaves alone reads as 0.
    glue << ") {\n  uint64_t a[" << sig.param_types.size() + 1 << "] = {0};\n  uint64_t r[2] = {0, 0};\n";
    for (size_t i = 0; i < sig.param_types.size(); ++i)
      glue << "  " << to_bits(sig.param_types[i], "a" + std::to_string(i), "a[" + std::to_string(i) + "]") << "\n";
    // A non-zero answer from the host becomes a trap; the result is read after this test.
    glue << "  if (H->call_import(ctx, " << index << ", a, r)) H->trap(SK_TRAP_HOST);\n";
    if (!sig.result_types.empty())
      glue << "  " << from_bits(sig.result_types[0], "r[0]", "v") << "\n  return v;\n";
    glue << "}\n";
    ++index;
  }
  return "";
}

// Exports: renamed e0, e1... so that no name of the module reaches the C source. Writes a caller
// for each plainly typed function and an accessor for each memory to `glue`, and their entries
// of the export table to `table`.
std::vector<ExportInfo> glue_exports(wabt::Module& m, std::ostream& glue, std::ostream& table) {
  std::vector<ExportInfo> exports;
  for (size_t i = 0; i < m.exports.size(); ++i) {
    wabt::Export* e = m.exports[i];
    ExportInfo info;
    // The original name must be saved before the rename below overwrites it. It survives in
    // `ExportInfo` alone, while the C code knows export 2 as `Z_mZ_e2`.
    info.name = e->name;
    const std::string c_name = std::string("Z_") + kModuleName + "Z_e" + std::to_string(i);
    e->name = "e" + std::to_string(i);
    if (e->kind == wabt::ExternalKind::Func) {
      info.kind = ExportInfo::Kind::Func;
      const wabt::Func* f = m.GetFunc(e->var);
      const wabt::FuncSignature& sig = f->decl.sig;
      // A host caller is generated for at most one result and integer types throughout. For other
      // functions `callable` stays false and the lists below leave out the types `val_type` does
      // not map.
      bool plain = sig.result_types.size() <= 1;
      for (Type t : sig.param_types) {
        auto v = val_type(t);
        plain &= v.has_value();
        if (v) info.params.push_back(*v);
      }
      for (Type t : sig.result_types) {
        auto v = val_type(t);
        plain &= v.has_value();
        if (v) info.results.push_back(*v);
      }
      info.callable = plain;
      if (plain) {
        // Gives functions of differing signatures one C type the host can call: arguments arrive
        // as u64 slots and are cast down, and a result is widened with zeros into `r[0]`. The
        // `(void)` lines quiet warnings when either array is unused.
        glue << "static void sk_call_" << i << "(void* inst, const uint64_t* a, uint64_t* r) {\n  ";
        if (!sig.result_types.empty()) glue << "r[0] = (uint64_t)";
        glue << c_name << "((Z_" << kModuleName << "_instance_t*)inst";
        for (size_t k = 0; k < sig.param_types.size(); ++k)
          glue << ", (" << c_type(sig.param_types[k]) << ")a[" << k << "]";
        glue << ");\n  (void)a; (void)r;\n}\n";
        table << "  {SK_EXPORT_FUNC, sk_call_" << i << ", 0},\n";
      } else {
        // An export without a caller still takes a row, so that row i of the table belongs to
        // export i and to element i of the returned list.
        table << "  {SK_EXPORT_FUNC, 0, 0},\n";
      }
    } else if (e->kind == wabt::ExternalKind::Memory) {
      info.kind = ExportInfo::Kind::Memory;
      glue << "static wasm_rt_memory_t* sk_memory_" << i << "(void* inst) { return " << c_name << "((Z_"
           << kModuleName << "_instance_t*)inst); }\n";
      table << "  {SK_EXPORT_MEMORY, 0, sk_memory_" << i << "},\n";
    } else {
      table << "  {SK_EXPORT_OTHER, 0, 0},\n";
    }
    exports.push_back(std::move(info));
  }
  return exports;
}

// The module's own API for the host (sk_module, rt/abi.h): binding, instantiation, release, the
// fuel and stack globals and memory 0, which are exported to wasm2c under fixed names for it,
// and the export table.
void glue_module_api(wabt::Module& m, std::ostream& glue, const std::string& table,
                     const std::vector<std::string>& import_modules, bool metered, uint32_t fuel_global,
                     uint32_t stack_global) {
  // Counted before the exports below are appended, so the host sees the module's own exports and
  // not the added ones.
  const size_t exported = m.exports.size();
  // The fixed names cannot clash with the module's own, since `glue_exports` has already renamed
  // those to e0, e1 and so on. It must therefore run first.
  auto add_export = [&](const char* name, wabt::ExternalKind kind, wabt::Index what) {
    auto field = std::make_unique<wabt::ExportModuleField>();
    field->export_.name = name;
    field->export_.kind = kind;
    field->export_.var = wabt::Var(what, wabt::Location());
    m.AppendField(std::move(field));
  };
  const std::string inst_type = std::string("Z_") + kModuleName + "_instance_t";
  if (metered) {
    add_export("fuel", wabt::ExternalKind::Global, fuel_global);
    glue << "static uint64_t* sk_fuel(void* inst) { return Z_" << kModuleName << "Z_fuel((" << inst_type
         << "*)inst); }\n";
    add_export("stack", wabt::ExternalKind::Global, stack_global);
    glue << "static uint32_t* sk_stack(void* inst) { return Z_" << kModuleName << "Z_stack((" << inst_type
         << "*)inst); }\n";
  }
  const bool has_memory = !m.memories.empty();
  if (has_memory) {
    add_export("m0", wabt::ExternalKind::Memory, 0);
    glue << "static wasm_rt_memory_t* sk_memory0(void* inst) { return Z_" << kModuleName << "Z_m0((" << inst_type
         << "*)inst); }\n";
  }

  // The closing row keeps the array from being empty when the module exports nothing; `exported`
  // does not count it.
  glue << "static const sk_export sk_exports[] = {\n" << table << "  {SK_EXPORT_OTHER, 0, 0}\n};\n";
  // `H` is set before the module is initialised, because initialising registers function types
  // through it.
  glue << "static void sk_bind(const sk_host_api* h) { H = h; Z_" << kModuleName << "_init_module(); }\n";
  glue << "static void sk_instantiate(void* inst, void* ctx) {\n  (void)ctx;\n  Z_" << kModuleName
       << "_instantiate((" << inst_type << "*)inst";
  // The same context stands in for the instance of every imported module: with two of them the
  // call reads `Z_m_instantiate(inst, ctx, ctx)`.
  for (size_t i = 0; i < import_modules.size(); ++i) glue << ", ctx";
  glue << ");\n}\n";
  glue << "static void sk_release(void* inst) { Z_" << kModuleName << "_free((" << inst_type << "*)inst); }\n";
  // The object is built with hidden visibility, so this attribute is what lets the host find
  // `sk_module`. Accessors that do not exist are written as 0: fuel and stack when the module is
  // not metered, memory 0 when it has none.
  glue << "__attribute__((visibility(\"default\"))) const sk_module_api sk_module = {\n  SK_ABI_VERSION, sizeof("
       << inst_type << "), sk_bind, sk_instantiate, sk_release,\n  " << (metered ? "sk_fuel, sk_stack" : "0, 0")
       << ", " << (has_memory ? "sk_memory0" : "0") << ", " << exported
       << ", sk_exports};\n";
}

}  // namespace

Translation translate(const std::vector<uint8_t>& metered_wasm, bool metered, uint32_t fuel_global,
                      uint32_t stack_global) {
  Translation out;
  CodeAside aside;
  wabt::Module m;
  if (out.refused = check(metered_wasm, &aside, &m); !out.refused.empty()) return out;

  std::ostringstream glue;
  // Comes first because it includes the headers and declares `H`, which the generated functions
  // below use.
  glue << kGlueHead;
  std::vector<std::string> import_modules;
  if (out.refused = glue_imports(m, glue, &import_modules); !out.refused.empty()) return out;
  // Rows are gathered apart from the functions they point to, so that the table can follow all of
  // those definitions in the C source.
  std::ostringstream table;
  out.exports = glue_exports(m, glue, table);
  glue_module_api(m, glue, table.str(), import_modules, metered, fuel_global, stack_global);

  // Written after the glue steps, which changed the exports in `m`. wasm2c has to see the same
  // names the glue refers to.
  wabt::MemoryStream stream;
  wabt::WriteBinaryOptions wopts(meter::sandbox_features(), true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &m, wopts))) {
    out.refused = "writing the module for the translator failed";
    return out;
  }
  out.wasm = std::move(stream.output_buffer().data);
  // The bodies go back unchanged. They refer to functions and globals by index, and renaming or
  // adding exports shifts none of those.
  if (!put_code_back(&out.wasm, aside.code)) {
    out.refused = "writing the module for the translator failed";
    // Cleared so that a refused translation does not hand on a module without its code.
    out.wasm.clear();
    return out;
  }
  out.glue = glue.str();
  return out;
}

}  // namespace engine::compiled
