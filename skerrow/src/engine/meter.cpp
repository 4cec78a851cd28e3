// The metering pass over wabt's IR. See meter.h for what it injects and why.
#include "skerrow/engine/meter.h"

#include <memory>
#include <utility>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/error-formatter.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/ir.h"
#include "wabt/resolve-names.h"
#include "wabt/stream.h"
#include "wabt/validator.h"
#include "wabt/wast-lexer.h"
#include "wabt/wast-parser.h"

namespace engine::meter {

wabt::Features sandbox_features();

namespace {

using namespace wabt;

template <typename T, typename... A>
std::unique_ptr<Expr> make(A&&... a) {
  return std::make_unique<T>(std::forward<A>(a)...);
}

Var var(Index i) { return Var(i, Location()); }

bool is_binary(const std::vector<uint8_t>& b) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 'a' && b[2] == 's' && b[3] == 'm';
}

enum class Canon { None, F32, F64, F32x4, F64x2 };

Canon canon_kind(const Expr& e) {
  Opcode op;
  switch (e.type()) {
    case ExprType::Binary: op = cast<BinaryExpr>(&e)->opcode; break;
    case ExprType::Unary: op = cast<UnaryExpr>(&e)->opcode; break;
    case ExprType::Convert: op = cast<ConvertExpr>(&e)->opcode; break;
    default: return Canon::None;
  }
  switch (op) {
    case Opcode::F32Add: case Opcode::F32Sub: case Opcode::F32Mul: case Opcode::F32Div:
    case Opcode::F32Sqrt: case Opcode::F32Min: case Opcode::F32Max: case Opcode::F32Ceil:
    case Opcode::F32Floor: case Opcode::F32Trunc: case Opcode::F32Nearest:
    case Opcode::F32DemoteF64:
      return Canon::F32;
    case Opcode::F64Add: case Opcode::F64Sub: case Opcode::F64Mul: case Opcode::F64Div:
    case Opcode::F64Sqrt: case Opcode::F64Min: case Opcode::F64Max: case Opcode::F64Ceil:
    case Opcode::F64Floor: case Opcode::F64Trunc: case Opcode::F64Nearest:
    case Opcode::F64PromoteF32:
      return Canon::F64;
    case Opcode::F32X4Add: case Opcode::F32X4Sub: case Opcode::F32X4Mul: case Opcode::F32X4Div:
    case Opcode::F32X4Sqrt: case Opcode::F32X4Min: case Opcode::F32X4Max: case Opcode::F32X4Ceil:
    case Opcode::F32X4Floor: case Opcode::F32X4Trunc: case Opcode::F32X4Nearest:
    case Opcode::F32X4DemoteF64X2Zero:
      return Canon::F32x4;
    case Opcode::F64X2Add: case Opcode::F64X2Sub: case Opcode::F64X2Mul: case Opcode::F64X2Div:
    case Opcode::F64X2Sqrt: case Opcode::F64X2Min: case Opcode::F64X2Max: case Opcode::F64X2Ceil:
    case Opcode::F64X2Floor: case Opcode::F64X2Trunc: case Opcode::F64X2Nearest:
    case Opcode::F64X2PromoteLowF32X4:
      return Canon::F64x2;
    default:
      return Canon::None;
  }
}

struct Pass {
  Module& m;
  const Options& opt;
  std::string error;
  Index fuel_global = kInvalidIndex;
  Index refuel_func = kInvalidIndex;
  Index grow_func = kInvalidIndex;

  // Scratch locals of the function being rewritten, added on first use.
  Func* cur = nullptr;
  Index scratch_f32 = kInvalidIndex, scratch_f64 = kInvalidIndex, scratch_v128 = kInvalidIndex,
        scratch_len = kInvalidIndex, fuel_local = kInvalidIndex;

  Index local(Index& slot, Type t) {
    if (slot == kInvalidIndex) {
      slot = cur->GetNumParamsAndLocals();
      cur->local_types.AppendDecl(t, 1);
    }
    return slot;
  }

  // ---- injected imports: the module's own function indices from `first` on shift up ----
  static void shift(Var& v, Index first, Index by) {
    if (v.is_index() && v.index() >= first) v.set_index(v.index() + by);
  }
  static void shift_list(ExprList& list, Index first, Index by) {
    for (Expr& e : list) {
      switch (e.type()) {
        case ExprType::Call: shift(cast<CallExpr>(&e)->var, first, by); break;
        case ExprType::RefFunc: shift(cast<RefFuncExpr>(&e)->var, first, by); break;
        case ExprType::Block: shift_list(cast<BlockExpr>(&e)->block.exprs, first, by); break;
        case ExprType::Loop: shift_list(cast<LoopExpr>(&e)->block.exprs, first, by); break;
        case ExprType::If:
          shift_list(cast<IfExpr>(&e)->true_.exprs, first, by);
          shift_list(cast<IfExpr>(&e)->false_, first, by);
          break;
        default: break;
      }
    }
  }

  Index add_type(TypeVector params, TypeVector results) {
    auto field = std::make_unique<TypeModuleField>();
    auto type = std::make_unique<FuncType>();
    type->sig.param_types = std::move(params);
    type->sig.result_types = std::move(results);
    field->type = std::move(type);
    Index index = m.types.size();
    m.AppendField(std::move(field));
    return index;
  }

  void add_imports() {
    Index refuel_type = add_type({}, {});
    Index grow_type = add_type({Type::I32}, {Type::I32});
    const Index first = m.num_func_imports;
    // The index space follows the order of the fields: the new imports go right after the
    // module's last import.
    auto pos = m.fields.begin();
    for (auto it = m.fields.begin(); it != m.fields.end(); ++it)
      if (it->type() == ModuleFieldType::Import) pos = std::next(it);
    std::vector<Func*> added;
    for (auto [name, type] : {std::pair{kRefuel, refuel_type}, std::pair{kMemoryGrow, grow_type}}) {
      auto import = std::make_unique<FuncImport>();
      import->module_name = kModule;
      import->field_name = name;
      import->func.decl.has_func_type = true;
      import->func.decl.type_var = var(type);
      import->func.decl.sig = m.types[type] ? cast<FuncType>(m.types[type])->sig : FuncSignature{};
      added.push_back(&import->func);
      m.imports.push_back(import.get());
      auto field = std::make_unique<ImportModuleField>();
      field->import = std::move(import);
      m.fields.insert(pos, std::move(field));
    }
    const Index by = static_cast<Index>(added.size());
    for (Func* f : m.funcs) shift_list(f->exprs, first, by);
    for (Export* e : m.exports)
      if (e->kind == ExternalKind::Func) shift(e->var, first, by);
    for (Var* s : m.starts) shift(*s, first, by);
    for (ElemSegment* es : m.elem_segments)
      for (ExprList& l : es->elem_exprs) shift_list(l, first, by);
    for (Global* g : m.globals) shift_list(g->init_expr, first, by);
    for (auto& binding : m.func_bindings)
      if (binding.second.index >= first) binding.second.index += by;
    m.funcs.insert(m.funcs.begin() + first, added.begin(), added.end());
    m.num_func_imports += by;
    refuel_func = first;
    grow_func = first + 1;
  }

  void add_fuel_global() {
    auto field = std::make_unique<GlobalModuleField>();
    field->global.type = Type::I64;
    field->global.mutable_ = true;
    field->global.init_expr.push_back(make<ConstExpr>(Const::I64(0)));
    fuel_global = m.globals.size();
    m.AppendField(std::move(field));
  }

  // ---- charges ----
  // Inside a function the fuel lives in a local (locals are far cheaper than globals in the
  // interpreter); the global is brought up to date before every call and on the way out, so the
  // store and host imports read it exactly, and the local is reloaded after every call.
  void sync_out(ExprList& out) {
    out.push_back(make<LocalGetExpr>(var(fuel_local)));
    out.push_back(make<GlobalSetExpr>(var(fuel_global)));
  }
  void sync_in(ExprList& out) {
    out.push_back(make<GlobalGetExpr>(var(fuel_global)));
    out.push_back(make<LocalSetExpr>(var(fuel_local)));
  }
  ExprList synced_out() {
    ExprList l;
    sync_out(l);
    return l;
  }
  ExprList synced_in() {
    ExprList l;
    sync_in(l);
    return l;
  }
  // fuel -= <i64 on the stack>; if fuel < 0, refuel (which refills from the tank or traps)
  void charge_tail(ExprList& out) {
    out.push_back(make<BinaryExpr>(Opcode::I64Sub));
    out.push_back(make<LocalTeeExpr>(var(fuel_local)));
    out.push_back(make<ConstExpr>(Const::I64(0)));
    out.push_back(make<CompareExpr>(Opcode::I64LtS));
    auto branch = std::make_unique<IfExpr>();
    sync_out(branch->true_.exprs);
    branch->true_.exprs.push_back(make<CallExpr>(var(refuel_func)));
    sync_in(branch->true_.exprs);
    out.push_back(std::move(branch));
  }
  ExprList static_charge(uint64_t cost) {
    ExprList l;
    l.push_back(make<LocalGetExpr>(var(fuel_local)));
    l.push_back(make<ConstExpr>(Const::I64(cost)));
    charge_tail(l);
    return l;
  }
  // The length operand is on top of the stack and stays there.
  ExprList length_charge() {
    ExprList l;
    Index t = local(scratch_len, Type::I32);
    l.push_back(make<LocalTeeExpr>(var(t)));
    l.push_back(make<LocalGetExpr>(var(fuel_local)));
    l.push_back(make<LocalGetExpr>(var(t)));
    l.push_back(make<ConvertExpr>(Opcode::I64ExtendI32U));
    l.push_back(make<ConstExpr>(Const::I64(6)));  // one fuel per 64 bytes or elements
    l.push_back(make<BinaryExpr>(Opcode::I64ShrU));
    charge_tail(l);
    return l;
  }

  // value x on the stack -> (x == x) ? x : canonical NaN
  ExprList canon_seq(Canon k) {
    ExprList l;
    if (k == Canon::F32 || k == Canon::F64) {
      bool f32 = k == Canon::F32;
      Index t = f32 ? local(scratch_f32, Type::F32) : local(scratch_f64, Type::F64);
      l.push_back(make<LocalTeeExpr>(var(t)));
      l.push_back(make<ConstExpr>(f32 ? Const::F32(0x7fc00000u) : Const::F64(0x7ff8000000000000ull)));
      l.push_back(make<LocalGetExpr>(var(t)));
      l.push_back(make<LocalGetExpr>(var(t)));
      l.push_back(make<CompareExpr>(f32 ? Opcode::F32Eq : Opcode::F64Eq));
      l.push_back(make<SelectExpr>(TypeVector{}));
    } else {
      bool f32 = k == Canon::F32x4;
      Index t = local(scratch_v128, Type::V128);
      l.push_back(make<LocalTeeExpr>(var(t)));
      v128 c = f32 ? v128(0x7fc00000u, 0x7fc00000u, 0x7fc00000u, 0x7fc00000u)
                   : v128(0u, 0x7ff80000u, 0u, 0x7ff80000u);
      l.push_back(make<ConstExpr>(Const::V128(c)));
      l.push_back(make<LocalGetExpr>(var(t)));
      l.push_back(make<LocalGetExpr>(var(t)));
      l.push_back(make<CompareExpr>(f32 ? Opcode::F32X4Eq : Opcode::F64X2Eq));
      l.push_back(make<TernaryExpr>(Opcode::V128BitSelect));
    }
    return l;
  }

  bool reject(const char* what) {
    error = std::string("unsupported instruction: ") + what;
    return false;
  }

  // Inserts `seq` before `it`; a segment that started at `it` now starts at `seq`, so its
  // charge stays in front of everything inserted here.
  static void insert_before(ExprList& list, ExprList::iterator it, ExprList seq, ExprList::iterator& seg_start) {
    if (seq.empty()) return;
    auto first = seq.begin();
    list.splice(it, seq);
    if (seg_start == it) seg_start = first;
  }

  // Whether a branch with this label may leave the function (whose label is at `depth`).
  static bool leaves_function(const Var& label, Index depth) {
    return !label.is_index() || label.index() >= depth;
  }

  // Rewrites one instruction list at `depth` labels inside the function. Straight-line segments
  // end after every nested construct and after br_if (the code after them may be skipped or
  // re-entered); each segment pays its static cost before it runs. After br, br_table, return
  // and unreachable the rest of the list is dead.
  bool rewrite(ExprList& list, Index depth) {
    auto seg_start = list.begin();
    uint64_t cost = 0;
    bool dead = false;
    auto flush = [&](ExprList::iterator next_start) {
      if (opt.fuel && cost > 0 && !dead) list.splice(seg_start, static_charge(cost));
      cost = 0;
      seg_start = next_start;
    };
    auto sync_before = [&](ExprList::iterator it) {
      if (opt.fuel) insert_before(list, it, synced_out(), seg_start);
    };
    for (auto it = list.begin(); it != list.end(); ++it) {
      Expr& e = *it;
      switch (e.type()) {
        case ExprType::Block:
          if (!rewrite(cast<BlockExpr>(&e)->block.exprs, depth + 1)) return false;
          flush(std::next(it));
          break;
        case ExprType::Loop:
          if (!rewrite(cast<LoopExpr>(&e)->block.exprs, depth + 1)) return false;
          flush(std::next(it));
          break;
        case ExprType::If:
          cost++;
          if (!rewrite(cast<IfExpr>(&e)->true_.exprs, depth + 1)) return false;
          if (!rewrite(cast<IfExpr>(&e)->false_, depth + 1)) return false;
          flush(std::next(it));
          break;
        case ExprType::BrIf:
          cost++;
          if (leaves_function(cast<BrIfExpr>(&e)->var, depth)) sync_before(it);
          flush(std::next(it));
          break;
        case ExprType::Br:
          cost++;
          if (leaves_function(cast<BrExpr>(&e)->var, depth)) sync_before(it);
          flush(std::next(it));
          dead = true;
          break;
        case ExprType::BrTable:
          cost++;
          sync_before(it);
          flush(std::next(it));
          dead = true;
          break;
        case ExprType::Return:
          sync_before(it);
          flush(std::next(it));
          dead = true;
          break;
        case ExprType::Unreachable:
          flush(std::next(it));
          dead = true;
          break;
        case ExprType::Call:
        case ExprType::CallIndirect:
          cost++;
          if (opt.fuel) {
            // The callee (or host import) reads and may set the fuel through the global.
            sync_before(it);
            ExprList reload = synced_in();
            list.splice(std::next(it), reload);
            ++it;
            ++it;
          }
          break;
        case ExprType::Nop:
        case ExprType::Drop:
        case ExprType::CodeMetadata:
          break;
        case ExprType::MemoryGrow:
          cost++;
          if (opt.fuel) {
            it = list.insert(it, make<CallExpr>(var(grow_func)));
            auto old = std::next(it);
            if (seg_start == old) seg_start = it;
            list.erase(old);
          }
          break;
        case ExprType::MemoryFill:
        case ExprType::MemoryCopy:
        case ExprType::MemoryInit:
        case ExprType::TableFill:
        case ExprType::TableCopy:
        case ExprType::TableInit:
          cost++;
          if (opt.fuel) insert_before(list, it, length_charge(), seg_start);
          break;
        case ExprType::AtomicLoad: case ExprType::AtomicRmw: case ExprType::AtomicRmwCmpxchg:
        case ExprType::AtomicStore: case ExprType::AtomicNotify: case ExprType::AtomicFence:
        case ExprType::AtomicWait:
          return reject("atomics");
        case ExprType::CallRef:
          return reject("call_ref");
        case ExprType::ReturnCall:
        case ExprType::ReturnCallIndirect:
          return reject("tail call");
        case ExprType::Throw: case ExprType::Rethrow: case ExprType::Try:
          return reject("exception handling");
        default: {
          cost++;
          Canon k = canon_kind(e);
          if (opt.fuel && k != Canon::None) {
            ExprList seq = canon_seq(k);
            size_t n = seq.size();
            list.splice(std::next(it), seq);
            for (size_t i = 0; i < n; ++i) ++it;
          }
          break;
        }
      }
    }
    flush(list.end());
    return true;
  }

  bool rewrite_function(Func* f) {
    cur = f;
    scratch_f32 = scratch_f64 = scratch_v128 = scratch_len = fuel_local = kInvalidIndex;
    if (!opt.fuel) return rewrite(f->exprs, 0);
    local(fuel_local, Type::I64);
    if (!rewrite(f->exprs, 0)) return false;
    f->exprs.splice(f->exprs.begin(), synced_in());
    f->exprs.splice(f->exprs.end(), synced_out());
    return true;
  }

  bool run(Output* out) {
    for (Import* im : m.imports) {
      if (im->module_name == kModule) {
        error = "module imports the reserved module " + std::string(kModule);
        return false;
      }
      if (im->kind() != ExternalKind::Func) {
        error = "only functions can be imported (" + im->module_name + "." + im->field_name + ")";
        return false;
      }
    }
    out->func_imports = m.num_func_imports;
    if (m.memories.size() > 1) {
      error = "more than one memory";
      return false;
    }
    for (Memory* mem : m.memories) {
      Limits& l = mem->page_limits;
      if (l.is_shared || l.is_64) {
        error = "shared or 64-bit memory";
        return false;
      }
      out->has_memory = true;
      out->memory_initial_pages = l.initial;
      // A larger initial size is refused by the limiter at instantiation instead.
      if (l.initial <= opt.max_memory_pages && (!l.has_max || l.max > opt.max_memory_pages)) {
        l.has_max = true;
        l.max = opt.max_memory_pages;
      }
    }
    for (Table* t : m.tables) {
      Limits& l = t->elem_limits;
      out->table_initial_max = std::max<uint64_t>(out->table_initial_max, l.initial);
      if (l.initial <= opt.max_table_elements && (!l.has_max || l.max > opt.max_table_elements)) {
        l.has_max = true;
        l.max = opt.max_table_elements;
      }
    }
    if (opt.fuel) {
      add_imports();
      add_fuel_global();
      out->fuel_global = fuel_global;
      out->metered = true;
    }
    for (Index i = m.num_func_imports; i < m.funcs.size(); ++i) {
      if (!rewrite_function(m.funcs[i])) return false;
    }
    return true;
  }
};

bool read_u32(const std::vector<uint8_t>& b, size_t& p, size_t end, uint32_t* v) {
  uint64_t r = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p >= end) return false;
    const uint8_t c = b[p++];
    r |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) {
      if (r > 0xffffffffu) return false;
      *v = static_cast<uint32_t>(r);
      return true;
    }
  }
  return false;
}

// wabt's readers reserve room for a section's element count before reading the elements, and
// the data count section holds a bare number: a hostile count asks for gigabytes. Every
// element takes at least one byte, so a count above the bytes it stands on is refused first.
std::string implausible_counts(const std::vector<uint8_t>& b) {
  size_t p = 8;
  while (p < b.size()) {
    const uint8_t id = b[p++];
    uint32_t size = 0;
    if (!read_u32(b, p, b.size(), &size) || size > b.size() - p) return "";  // the reader reports it
    const size_t end = p + size;
    uint32_t count = 0;
    const bool vector_section = id >= 1 && id <= 11 && id != 8;
    if (vector_section && read_u32(b, p, end, &count) && count > end - p)
      return "section " + std::to_string(id) + " declares " + std::to_string(count) + " entries in " +
             std::to_string(size) + " bytes";
    if (id == 12 && read_u32(b, p, end, &count) && count > b.size())
      return "data count " + std::to_string(count) + " exceeds the module's size";
    p = end;
  }
  return "";
}

}  // namespace

wabt::Features sandbox_features() {
  wabt::Features f;  // wabt's defaults: mvp, mutable globals, saturating conversions, sign
                     // extension, SIMD, multi-value, bulk memory, reference types
  f.disable_threads();
  f.disable_relaxed_simd();
  f.disable_exceptions();
  f.disable_tail_call();
  f.disable_memory64();
  f.disable_multi_memory();
  f.disable_gc();
  f.disable_function_references();
  f.disable_extended_const();
  f.disable_annotations();
  f.disable_code_metadata();
  return f;
}

bool instrument(const std::vector<uint8_t>& bytes, const Options& options, Output* out,
                std::string* error) {
  using namespace wabt;
  Features features = sandbox_features();
  Errors errors;
  std::unique_ptr<Module> parsed;
  Module binary_module;
  Module* m = &binary_module;
  const bool binary = is_binary(bytes);
  const auto loc_type = binary ? Location::Type::Binary : Location::Type::Text;
  if (binary) {
    ReadBinaryOptions ropts(features, nullptr, /*read_debug_names=*/false,
                            /*stop_on_first_error=*/true, /*fail_on_custom_section_error=*/false);
    // wabt's IR reader asserts on some malformed code (an `end` with nothing to close) and would
    // abort the process; its interpreter reader validates while it reads and refuses them
    // cleanly, so it sees untrusted bytes first.
    if (std::string why = implausible_counts(bytes); !why.empty()) {
      *error = why;
      return false;
    }
    interp::ModuleDesc checked;
    if (Failed(interp::ReadBinaryInterp("module.wasm", bytes.data(), bytes.size(), ropts, &errors, &checked))) {
      *error = FormatErrorsToString(errors, loc_type);
      return false;
    }
    if (Failed(ReadBinaryIr("module.wasm", bytes.data(), bytes.size(), ropts, &errors, m))) {
      *error = FormatErrorsToString(errors, loc_type);
      return false;
    }
  } else {
    auto lexer = WastLexer::CreateBufferLexer("module.wat", bytes.data(), bytes.size(), &errors);
    WastParseOptions popts(features);
    if (Failed(ParseWatModule(lexer.get(), &parsed, &errors, &popts))) {
      *error = FormatErrorsToString(errors, loc_type);
      return false;
    }
    m = parsed.get();
    if (Failed(ResolveNamesModule(m, &errors))) {
      *error = FormatErrorsToString(errors, loc_type);
      return false;
    }
  }
  if (Failed(ValidateModule(m, &errors, ValidateOptions(features)))) {
    *error = FormatErrorsToString(errors, loc_type);
    return false;
  }
  Pass pass{*m, options, {}};
  if (!pass.run(out)) {
    *error = pass.error;
    return false;
  }
  // Our own output must validate too; a failure here is a fault of the pass, never run.
  if (Failed(ValidateModule(m, &errors, ValidateOptions(features)))) {
    *error = "metered module does not validate: " + FormatErrorsToString(errors, Location::Type::Binary);
    return false;
  }
  MemoryStream stream;
  WriteBinaryOptions wopts(features, /*canonicalize_lebs=*/true, /*relocatable=*/false,
                           /*write_debug_names=*/false);
  if (Failed(WriteBinaryModule(&stream, m, wopts))) {
    *error = "writing the metered module failed";
    return false;
  }
  out->wasm = std::move(stream.output_buffer().data);
  return true;
}

}  // namespace engine::meter
