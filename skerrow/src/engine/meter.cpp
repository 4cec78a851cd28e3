// The metering pass over wabt's IR. See meter.h for what it injects and why.
#include "skerrow/engine/meter.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "features.h"
#include "skerrow/engine/leb128.h"
#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader-nop.h"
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

Canon canon_of(Opcode op) {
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

Canon canon_kind(const Expr& e) {
  switch (e.type()) {
    case ExprType::Binary: return canon_of(cast<BinaryExpr>(&e)->opcode);
    case ExprType::Unary: return canon_of(cast<UnaryExpr>(&e)->opcode);
    case ExprType::Convert: return canon_of(cast<ConvertExpr>(&e)->opcode);
    default: return Canon::None;
  }
}

// Visits every expression of a list and of the lists nested in it, without recursing.
template <class F>
void for_each_expr(ExprList& root, F&& f) {
  std::vector<ExprList*> todo{&root};
  while (!todo.empty()) {
    ExprList* list = todo.back();
    todo.pop_back();
    for (Expr& e : *list) {
      f(e);
      switch (e.type()) {
        case ExprType::Block: todo.push_back(&cast<BlockExpr>(&e)->block.exprs); break;
        case ExprType::Loop: todo.push_back(&cast<LoopExpr>(&e)->block.exprs); break;
        case ExprType::If:
          todo.push_back(&cast<IfExpr>(&e)->true_.exprs);
          todo.push_back(&cast<IfExpr>(&e)->false_);
          break;
        default: break;
      }
    }
  }
}

struct Pass {
  Module& m;
  const Options& opt;
  std::string error;
  Index fuel_global = kInvalidIndex;
  Index stack_global = kInvalidIndex;
  Index refuel_func = kInvalidIndex;
  Index grow_func = kInvalidIndex;
  Index exhausted_func = kInvalidIndex;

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
    for_each_expr(list, [&](Expr& e) {
      if (e.type() == ExprType::Call) shift(cast<CallExpr>(&e)->var, first, by);
      else if (e.type() == ExprType::RefFunc) shift(cast<RefFuncExpr>(&e)->var, first, by);
    });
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
    Index void_type = add_type({}, {});
    Index grow_type = add_type({Type::I32}, {Type::I32});
    const Index first = m.num_func_imports;
    // The index space follows the order of the fields: the new imports go right after the
    // module's last import.
    auto pos = m.fields.begin();
    for (auto it = m.fields.begin(); it != m.fields.end(); ++it)
      if (it->type() == ModuleFieldType::Import) pos = std::next(it);
    std::vector<Func*> added;
    for (auto [name, type] : {std::pair{kRefuel, void_type}, std::pair{kMemoryGrow, grow_type},
                              std::pair{kStackExhausted, void_type}}) {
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
    exhausted_func = first + 2;
  }

  Index add_global(Type type, Const init) {
    auto field = std::make_unique<GlobalModuleField>();
    field->global.type = type;
    field->global.mutable_ = true;
    field->global.init_expr.push_back(make<ConstExpr>(init));
    const Index index = m.globals.size();
    m.AppendField(std::move(field));
    return index;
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
  // <i64 fuel on the stack> < 0: refuel (which pays the debt from the tank or traps)
  void check_tail(ExprList& out) {
    out.push_back(make<ConstExpr>(Const::I64(0)));
    out.push_back(make<CompareExpr>(Opcode::I64LtS));
    auto branch = std::make_unique<IfExpr>();
    sync_out(branch->true_.exprs);
    branch->true_.exprs.push_back(make<CallExpr>(var(refuel_func)));
    sync_in(branch->true_.exprs);
    out.push_back(std::move(branch));
  }
  // fuel -= <i64 on the stack>, then the check
  void charge_tail(ExprList& out) {
    out.push_back(make<BinaryExpr>(Opcode::I64Sub));
    out.push_back(make<LocalTeeExpr>(var(fuel_local)));
    check_tail(out);
  }
  ExprList fuel_check() {
    ExprList l;
    l.push_back(make<LocalGetExpr>(var(fuel_local)));
    check_tail(l);
    return l;
  }
  ExprList checked_charge(uint64_t cost) {
    if (cost == 0) return fuel_check();
    ExprList l;
    l.push_back(make<LocalGetExpr>(var(fuel_local)));
    l.push_back(make<ConstExpr>(Const::I64(cost)));
    charge_tail(l);
    return l;
  }
  // Only the subtraction: the debt is settled at the next check.
  ExprList unchecked_charge(uint64_t cost) {
    ExprList l;
    l.push_back(make<LocalGetExpr>(var(fuel_local)));
    l.push_back(make<ConstExpr>(Const::I64(cost)));
    l.push_back(make<BinaryExpr>(Opcode::I64Sub));
    l.push_back(make<LocalSetExpr>(var(fuel_local)));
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

  // One instruction list being rewritten: where it stands, and the straight-line segment that
  // is open (its first instruction and its static cost so far).
  struct Level {
    ExprList* list;
    ExprList::iterator it;
    ExprList::iterator seg_start;
    Index depth;  // labels around the list inside the function; also its index in the stack
    bool loop_body = false;
    uint64_t cost = 0;
    bool dead = false;
    bool first = true;          // the open segment is the list's first
    bool calls = false;         // the open segment calls out: the fuel is settled before it
    bool targeted = false;      // a branch inside the list goes to the label that closes it
    bool arm_targeted = false;  // the same, for an arm of the construct at *it
    IfExpr* after_if = nullptr; // the open segment follows this if directly, which no branch leaves
    int nested = -1;  // which nested list of *it is being rewritten, when one is
  };

  static Level open(ExprList* list, Index depth, bool loop_body = false) {
    Level l{list, list->begin(), list->begin(), depth};
    l.loop_body = loop_body;
    return l;
  }

  // Inserts `seq` before `at`; a segment that started at `at` now starts at `seq`, so its charge
  // stays in front of everything inserted here. (The inserted elements are found from `at`:
  // iterators of `seq` itself still name the emptied list after the splice.)
  static void insert_before(Level& l, ExprList::iterator at, ExprList seq) {
    if (seq.empty()) return;
    const size_t n = seq.size();
    const bool starts_here = l.seg_start == at;
    l.list->splice(at, seq);
    if (starts_here) {
      l.seg_start = at;
      for (size_t i = 0; i < n; ++i) --l.seg_start;
    }
  }

  // Pays for the open segment. Only loop heads and segments that call out check the fuel (and
  // the function's exit, see rewrite_function): every cycle of the code passes a loop head or a
  // call, so the debt between two checks is bounded by straight-line code, and a tight loop
  // carries one check instead of one per segment. A segment that directly follows an `if` is
  // paid at the end of both arms instead, where its cost joins the arm's own.
  void flush(Level& l, ExprList::iterator next_start) {
    if (opt.fuel && !l.dead) {
      const bool check = l.calls || (l.loop_body && l.first);
      if (check) {
        l.list->splice(l.seg_start, checked_charge(l.cost));
      } else if (l.cost > 0 && l.after_if) {
        l.after_if->true_.exprs.splice(l.after_if->true_.exprs.end(), unchecked_charge(l.cost));
        l.after_if->false_.splice(l.after_if->false_.end(), unchecked_charge(l.cost));
      } else if (l.cost > 0) {
        l.list->splice(l.seg_start, unchecked_charge(l.cost));
      }
    }
    l.cost = 0;
    l.seg_start = next_start;
    l.first = false;
    l.calls = false;
    l.after_if = nullptr;
  }

  // A branch to relative label `label` from the list of `l` leaves the construct whose list sits
  // `label` levels up the stack (the function's own label, at the bottom, closes no construct).
  static void mark_target(std::vector<Level>& stack, const Level& l, Index label) {
    if (label < l.depth) stack[l.depth - label].targeted = true;
  }

  // Replaces the instruction at l.it with `e`, keeping the segment's start on it.
  static void replace(Level& l, std::unique_ptr<Expr> e) {
    auto old = l.it;
    l.it = l.list->insert(old, std::move(e));
    if (l.seg_start == old) l.seg_start = l.it;
    l.list->erase(old);
  }

  // Rewrites a function body, nested lists included, with an explicit stack: the nesting depth
  // is the module's to choose. Straight-line segments end after every nested construct and
  // after br_if (the code after them may be skipped or re-entered); each segment pays its static
  // cost before it runs. After br, br_table, return and unreachable the rest of the list is
  // dead. `return` becomes a branch to the block that wraps the body.
  bool rewrite(ExprList& body) {
    std::vector<Level> stack;
    stack.push_back(open(&body, 0));
    while (!stack.empty()) {
      Level& l = stack.back();
      if (l.nested >= 0) {
        // Back from a nested list of *l.it.
        if (l.it->type() == ExprType::If && l.nested == 0) {
          l.nested = 1;
          ExprList* other = &cast<IfExpr>(&*l.it)->false_;
          const Index depth = l.depth + 1;
          stack.push_back(open(other, depth));
          continue;
        }
        l.nested = -1;
        flush(l, std::next(l.it));
        if (l.it->type() == ExprType::If && !l.arm_targeted) l.after_if = cast<IfExpr>(&*l.it);
        ++l.it;
        continue;
      }
      if (l.it == l.list->end()) {
        flush(l, l.list->end());
        const bool targeted = l.targeted;
        stack.pop_back();
        if (!stack.empty()) stack.back().arm_targeted |= targeted;
        continue;
      }
      ExprList* nested = nullptr;
      bool loop = false;
      switch (l.it->type()) {
        case ExprType::Block: nested = &cast<BlockExpr>(&*l.it)->block.exprs; break;
        case ExprType::Loop:
          nested = &cast<LoopExpr>(&*l.it)->block.exprs;
          loop = true;
          break;
        case ExprType::If:
          l.cost++;
          nested = &cast<IfExpr>(&*l.it)->true_.exprs;
          break;
        default:
          if (!step(stack)) return false;
          ++stack.back().it;
          continue;
      }
      if (stack.size() > ModuleLimits::kNesting + 1) {
        error = "too many nested blocks (limit " + std::to_string(ModuleLimits::kNesting) + ")";
        return false;
      }
      l.nested = 0;
      l.arm_targeted = false;
      const Index depth = l.depth + 1;
      stack.push_back(open(nested, depth, loop));
    }
    return true;
  }

  // One instruction that opens no nested list; may leave l.it on code it inserted after it.
  bool step(std::vector<Level>& stack) {
    Level& l = stack.back();
    Expr& e = *l.it;
    switch (e.type()) {
      case ExprType::BrIf:
        mark_target(stack, l, cast<BrIfExpr>(&e)->var.index());
        l.cost++;
        flush(l, std::next(l.it));
        break;
      case ExprType::Br:
      case ExprType::BrTable:
        if (e.type() == ExprType::Br) {
          mark_target(stack, l, cast<BrExpr>(&e)->var.index());
        } else {
          auto* table = cast<BrTableExpr>(&e);
          for (const Var& target : table->targets) mark_target(stack, l, target.index());
          mark_target(stack, l, table->default_target.index());
        }
        l.cost++;
        flush(l, std::next(l.it));
        l.dead = true;
        break;
      case ExprType::Return:
        if (opt.fuel) replace(l, make<BrExpr>(var(l.depth)));
        flush(l, std::next(l.it));
        l.dead = true;
        break;
      case ExprType::Unreachable:
        flush(l, std::next(l.it));
        l.dead = true;
        break;
      case ExprType::Call:
      case ExprType::CallIndirect:
        l.cost++;
        l.calls = true;
        if (opt.fuel) {
          // The callee (or host import) reads and may set the fuel through the global.
          insert_before(l, l.it, synced_out());
          l.list->splice(std::next(l.it), synced_in());
          ++l.it;
          ++l.it;
        }
        break;
      case ExprType::Nop:
      case ExprType::Drop:
      case ExprType::CodeMetadata:
        break;
      case ExprType::MemoryGrow:
        l.cost++;
        if (opt.fuel) replace(l, make<CallExpr>(var(grow_func)));
        break;
      case ExprType::MemoryFill:
      case ExprType::MemoryCopy:
      case ExprType::MemoryInit:
      case ExprType::TableFill:
      case ExprType::TableCopy:
      case ExprType::TableInit:
      case ExprType::TableGrow:
        l.cost++;
        if (opt.fuel) insert_before(l, l.it, length_charge());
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
        l.cost++;
        Canon k = canon_kind(e);
        if (opt.fuel && k != Canon::None) {
          ExprList seq = canon_seq(k);
          size_t n = seq.size();
          l.list->splice(std::next(l.it), seq);
          for (size_t i = 0; i < n; ++i) ++l.it;
        }
        break;
      }
    }
    return true;
  }

  // An upper bound of the operand stack's height in a body: no instruction pushes more than
  // its results.
  uint64_t pushes(ExprList& body) {
    uint64_t n = 0;
    for_each_expr(body, [&](Expr& e) {
      uint64_t r = 1;
      if (e.type() == ExprType::Call) {
        const Func* callee = m.GetFunc(cast<CallExpr>(&e)->var);
        if (callee) r = std::max<uint64_t>(r, callee->GetNumResults());
      } else if (e.type() == ExprType::CallIndirect) {
        r = std::max<uint64_t>(r, cast<CallIndirectExpr>(&e)->decl.GetNumResults());
      }
      n += r;
    });
    return n;
  }

  // The block that wraps a body: no parameters, the function's results.
  BlockDeclaration wrapper_type(const Func& f) {
    BlockDeclaration d;
    d.sig.result_types = f.decl.sig.result_types;
    if (d.sig.result_types.size() > 1) {
      FuncSignature sig;
      sig.result_types = d.sig.result_types;
      Index t = m.GetFuncTypeIndex(sig);
      if (t == kInvalidIndex) t = add_type({}, d.sig.result_types);
      d.has_func_type = true;
      d.type_var = var(t);
    }
    return d;
  }

  bool rewrite_function(Func* f) {
    cur = f;
    scratch_f32 = scratch_f64 = scratch_v128 = scratch_len = fuel_local = kInvalidIndex;
    if (!opt.fuel) return rewrite(f->exprs);
    const uint64_t operands = pushes(f->exprs);
    local(fuel_local, Type::I64);
    if (!rewrite(f->exprs)) return false;
    // Scratch values of the injected code stay below 8 slots.
    uint64_t frame = f->GetNumParamsAndLocals() + operands + 8;
    frame = std::max<uint64_t>(frame, kStackBudget / kMaxCallDepth);
    frame = std::min<uint64_t>(frame, uint64_t{kStackBudget} + 1);  // a frame that can never fit
    const Const cost = Const::I32(static_cast<uint32_t>(frame));

    auto wrapper = std::make_unique<BlockExpr>();
    wrapper->block.decl = wrapper_type(*f);
    wrapper->block.exprs.splice(wrapper->block.exprs.end(), f->exprs);
    ExprList& body = f->exprs;
    // if (stack < frame) stack_exhausted(); stack -= frame
    body.push_back(make<GlobalGetExpr>(var(stack_global)));
    body.push_back(make<ConstExpr>(cost));
    body.push_back(make<CompareExpr>(Opcode::I32LtU));
    auto check = std::make_unique<IfExpr>();
    check->true_.exprs.push_back(make<CallExpr>(var(exhausted_func)));
    body.push_back(std::move(check));
    body.push_back(make<GlobalGetExpr>(var(stack_global)));
    body.push_back(make<ConstExpr>(cost));
    body.push_back(make<BinaryExpr>(Opcode::I32Sub));
    body.push_back(make<GlobalSetExpr>(var(stack_global)));
    sync_in(body);
    body.push_back(std::move(wrapper));
    // The debt of the last stretch is settled before the caller or the host sees the fuel.
    body.splice(body.end(), fuel_check());
    // stack += frame, on every way out but a trap
    body.push_back(make<GlobalGetExpr>(var(stack_global)));
    body.push_back(make<ConstExpr>(cost));
    body.push_back(make<BinaryExpr>(Opcode::I32Add));
    body.push_back(make<GlobalSetExpr>(var(stack_global)));
    sync_out(body);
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
    uint64_t setup = 0;  // instantiation work, in fuel
    for (Memory* mem : m.memories) {
      wabt::Limits& l = mem->page_limits;
      if (l.is_shared || l.is_64) {
        error = "shared or 64-bit memory";
        return false;
      }
      out->has_memory = true;
      out->memory_initial_pages = l.initial;
      setup += l.initial * (kPageBytes / 64);
      // A larger initial size is refused by the limiter at instantiation instead.
      if (l.initial <= opt.max_memory_pages && (!l.has_max || l.max > opt.max_memory_pages)) {
        l.has_max = true;
        l.max = opt.max_memory_pages;
      }
    }
    // The table limit holds for all tables together: each may grow by an equal share of what
    // their initial sizes leave.
    uint64_t total = 0;
    for (Table* t : m.tables) total += t->elem_limits.initial;
    out->table_initial_total = total;
    if (total > opt.max_table_elements) {
      error = "tables need " + std::to_string(total) + " elements at instantiation (limit " +
              std::to_string(opt.max_table_elements) + ")";
      return false;
    }
    const uint64_t share = m.tables.empty() ? 0 : (opt.max_table_elements - total) / m.tables.size();
    for (Table* t : m.tables) {
      wabt::Limits& l = t->elem_limits;
      const uint64_t cap = l.initial + share;
      if (!l.has_max || l.max > cap) {
        l.has_max = true;
        l.max = cap;
      }
      setup += 1 + l.initial / 64;
    }
    setup += m.globals.size();
    for (DataSegment* d : m.data_segments) setup += 1 + d->data.size() / 64;
    for (ElemSegment* e : m.elem_segments) setup += 1 + e->elem_exprs.size() / 64;
    if (opt.fuel) {
      add_imports();
      fuel_global = add_global(Type::I64, Const::I64(0));
      stack_global = add_global(Type::I32, Const::I32(kStackBudget));
      out->fuel_global = fuel_global;
      out->stack_global = stack_global;
      out->instantiation_fuel = setup;
      out->metered = true;
    }
    for (Index i = m.num_func_imports; i < m.funcs.size(); ++i) {
      if (!rewrite_function(m.funcs[i])) return false;
    }
    return true;
  }
};

using leb128::read_u32;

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

bool valid_utf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, min;
    if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f, min = 0x80;
    else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f, min = 0x800;
    else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07, min = 0x10000;
    else return false;
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Whether every custom section starts with a well-formed name: a LEB128 u32 length, that many
// bytes inside the section, valid UTF-8. What follows the name is the section's own business.
// wabt's readers are told to carry on past faults in custom sections (so that a known section
// with unusual contents still reads), which would let these malformed modules through.
std::string malformed_custom_section(const std::vector<uint8_t>& b) {
  size_t p = 8;
  while (p < b.size()) {
    const size_t at = p;
    const uint8_t id = b[p++];
    uint32_t size = 0;
    if (!read_u32(b, p, b.size(), &size) || size > b.size() - p) return "";  // the reader reports it
    const size_t end = p + size;
    if (id == 0) {
      const std::string where = "custom section at offset " + std::to_string(at) + ": ";
      uint32_t len = 0;
      if (!read_u32(b, p, end, &len)) return where + "unable to read the name's length";
      if (len > end - p) return where + "name runs past the end of the section";
      if (!valid_utf8(b.data() + p, len)) return where + "name is not valid UTF-8";
    }
    p = end;
  }
  return "";
}

// What sealing holds for each thing a module declares, in bytes: the wabt IR node an instruction
// becomes (its size and its allocation's header) and the nodes the metering pass adds for it,
// taking the most the pass can add. Kept in step with Pass: a construct that gains more
// injected code must cost more here.
namespace seal_cost {
constexpr uint64_t kPlain = 96;    // an operator without immediates
constexpr uint64_t kIndexed = 152;  // local, global, branch and call nodes (a Var each)
constexpr uint64_t kOther = 192;   // constants, loads, stores, lanes and anything else
constexpr uint64_t kBlock = 400;
constexpr uint64_t kCallIndirect = 400;  // a node with the callee's whole signature
constexpr uint64_t kBulk = 224;          // a node with two indices
constexpr uint64_t kIf = 464;
constexpr uint64_t kCharge = 544;   // fuel -= cost
constexpr uint64_t kCheck = 1464;   // if (fuel < 0) { refuel }
constexpr uint64_t kSync = 4 * kIndexed;  // the fuel handed to and taken back from a callee
constexpr uint64_t kCanon = 808;    // canonical NaN after a float operation
constexpr uint64_t kLength = 1008;  // charging a bulk operation by its length
constexpr uint64_t kBrTableTarget = 80;
constexpr uint64_t kFunction = 5400;  // the function, its wrapper block, prologue and epilogue
constexpr uint64_t kType = 320;
constexpr uint64_t kGlobal = 400;
constexpr uint64_t kElemEntry = 176;

uint64_t of(Opcode op) {
  switch (op) {
    case Opcode::End:
    case Opcode::Else:
      return 0;
    case Opcode::Loop: return kBlock + kCharge + kCheck + kCharge;  // head, and the code after it
    case Opcode::Block: return kBlock + 2 * kCharge;
    case Opcode::If: return kIf + 4 * kCharge;  // each arm, and the code after it in each arm
    case Opcode::Br:
    case Opcode::BrIf:
    case Opcode::Return:
      return kIndexed + kCharge;
    case Opcode::BrTable: return kOther + kCharge;  // and its targets
    case Opcode::Unreachable: return kPlain + kCharge;
    case Opcode::Call: return kIndexed + kSync + kCharge + kCheck;
    case Opcode::CallIndirect: return kCallIndirect + kSync + kCharge + kCheck;
    case Opcode::MemoryFill:
    case Opcode::MemoryCopy:
    case Opcode::MemoryInit:
    case Opcode::TableFill:
    case Opcode::TableCopy:
    case Opcode::TableInit:
    case Opcode::TableGrow:
      return kBulk + kLength + kCharge + kCheck;
    case Opcode::LocalGet:
    case Opcode::LocalSet:
    case Opcode::LocalTee:
    case Opcode::GlobalGet:
    case Opcode::GlobalSet:
    case Opcode::MemoryGrow:
      return kIndexed;
    default:
      return canon_of(op) == Canon::None ? kOther : kPlain + kCanon;
  }
}
}  // namespace seal_cost

// Counts what a binary module declares against Limits, before any reader allocates for it.
class LimitCheck : public BinaryReaderNop {
 public:
  explicit LimitCheck(uint64_t max_table_elements) : max_table_elements_(max_table_elements) {}
  std::string violation;

  bool OnError(const Error&) override { return true; }  // the readers after this one report faults

  Result OnTypeCount(Index n) override {
    CHECK_RESULT(over("types", n, ModuleLimits::kTypes));
    return cost(uint64_t{n} * seal_cost::kType);
  }
  Result OnFuncType(Index, Index params, Type*, Index results, Type*) override {
    CHECK_RESULT(over("parameters of a function type", params, ModuleLimits::kParams));
    return over("results of a function type", results, ModuleLimits::kResults);
  }
  Result OnImportCount(Index n) override { return over("imports", n, ModuleLimits::kImports); }
  Result OnImportTable(Index, std::string_view, std::string_view, Index, Type, const wabt::Limits* l) override {
    return table(l->initial);
  }
  Result OnFunctionCount(Index n) override { return over("functions", n, ModuleLimits::kFunctions); }
  Result OnTableCount(Index n) override { return over("tables", n, ModuleLimits::kTables); }
  Result OnTable(Index, Type, const wabt::Limits* l) override { return table(l->initial); }
  Result OnGlobalCount(Index n) override {
    CHECK_RESULT(over("globals", n, ModuleLimits::kGlobals));
    return cost(uint64_t{n} * seal_cost::kGlobal);
  }
  Result OnExportCount(Index n) override { return over("exports", n, ModuleLimits::kExports); }
  Result OnImport(Index, ExternalKind, std::string_view module, std::string_view field) override {
    return names(module.size() + field.size());
  }
  Result OnExport(Index, ExternalKind, Index, std::string_view name) override { return names(name.size()); }
  Result BeginCustomSection(Index, Offset size, std::string_view) override {
    custom_bytes_ += size;
    return cost(uint64_t{size} * ModuleLimits::kSealBytesPerCustomByte);
  }
  Result OnElemSegmentCount(Index n) override { return over("element segments", n, ModuleLimits::kElemSegments); }
  Result OnElemSegmentElemExprCount(Index, Index n) override {
    init_entries_ += n;
    CHECK_RESULT(over("table initialisation entries", init_entries_, ModuleLimits::kTableInitEntries));
    return cost(uint64_t{n} * seal_cost::kElemEntry);
  }
  Result OnDataSegmentCount(Index n) override { return over("data segments", n, ModuleLimits::kDataSegments); }
  Result OnDataCount(Index n) override { return over("data segments", n, ModuleLimits::kDataSegments); }
  Result BeginFunctionBody(Index, Offset size) override {
    locals_ = 0;
    depth_ = 0;
    CHECK_RESULT(over("bytes in a function body", size, ModuleLimits::kBodyBytes));
    return cost(seal_cost::kFunction);
  }
  Result OnDataSegmentData(Index, const void*, Address size) override {
    data_bytes_ += size;
    return cost(uint64_t{size} * ModuleLimits::kSealBytesPerDataByte);
  }
  Result OnLocalDecl(Index, Index n, Type) override {
    locals_ += n;
    total_locals_ += n;
    CHECK_RESULT(over("locals in a function", locals_, ModuleLimits::kLocals));
    return over("locals in the module", total_locals_, ModuleLimits::kTotalLocals);
  }
  Result OnBlockExpr(Type) override { return enter(); }
  Result OnLoopExpr(Type) override { return enter(); }
  Result OnIfExpr(Type) override { return enter(); }
  Result OnTryExpr(Type) override { return enter(); }
  Result OnEndExpr() override {
    if (depth_ > 0) --depth_;
    return Result::Ok;
  }
  Result OnOpcode(Opcode op) override {
    CHECK_RESULT(over("instructions", ++instructions_, ModuleLimits::kInstructions));
    return cost(seal_cost::of(op));
  }
  Result OnBrTableExpr(Index n, Index*, Index) override {
    CHECK_RESULT(over("br_table targets", n, ModuleLimits::kBrTableTargets));
    return cost(uint64_t{n} * seal_cost::kBrTableTarget);
  }

 private:
  Result over(const char* what, uint64_t value, uint64_t limit) {
    if (value <= limit) return Result::Ok;
    violation = std::string("too many ") + what + ": " + std::to_string(value) + " (limit " +
                std::to_string(limit) + ")";
    return Result::Error;
  }
  Result table(uint64_t initial) {
    CHECK_RESULT(over("elements in a table", initial, ModuleLimits::kTableSize));
    tables_ += initial;
    return over("table elements across the module's tables", tables_, max_table_elements_);
  }
  Result enter() { return over("nested blocks", ++depth_, ModuleLimits::kNesting); }
  Result names(uint64_t bytes) {
    name_bytes_ += bytes;
    return cost(bytes * ModuleLimits::kSealBytesPerNameByte);
  }
  // The estimate is reported whole: the reader goes on counting once the limit is passed, so
  // the text says how far over the module is.
  Result cost(uint64_t bytes) {
    seal_bytes_ += bytes;
    return Result::Ok;
  }

 public:
  std::string seal_cost_violation() const {
    if (seal_bytes_ <= ModuleLimits::kSealBytes) return "";
    auto mb = [](uint64_t b) { return std::to_string((b + (1 << 20) - 1) >> 20); };
    const std::string about = " would take about " + mb(seal_bytes_) + " MB (limit " + mb(ModuleLimits::kSealBytes) + " MB)";
    // Named by what weighs most, so that the author knows what to shrink.
    const uint64_t data = data_bytes_ * ModuleLimits::kSealBytesPerDataByte;
    const uint64_t names = name_bytes_ * ModuleLimits::kSealBytesPerNameByte;
    const uint64_t custom = custom_bytes_ * ModuleLimits::kSealBytesPerCustomByte;
    const uint64_t code = seal_bytes_ - data - names - custom;
    const uint64_t most = std::max({data, names, custom, code});
    if (most == data) return "too much data to seal: sealing its data segments (" + mb(data_bytes_) + " MB)" + about;
    if (most == names)
      return "names too long to seal: sealing its import and export names (" + mb(name_bytes_) + " MB)" + about;
    if (most == custom)
      return "custom sections too large to seal: sealing its custom sections (" + mb(custom_bytes_) + " MB)" + about;
    return "too much code to seal: metering it" + about;
  }

 private:

  uint64_t max_table_elements_;
  uint64_t tables_ = 0, init_entries_ = 0, locals_ = 0, total_locals_ = 0, depth_ = 0, instructions_ = 0;
  uint64_t seal_bytes_ = 0;
  uint64_t data_bytes_ = 0, name_bytes_ = 0, custom_bytes_ = 0;
};

// The deepest nesting of parentheses and of plain block instructions in the text format: the
// text parser recurses on both.
uint64_t text_nesting(const std::vector<uint8_t>& b) {
  auto space = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  uint64_t parens = 0, plain = 0, deepest = 0;
  bool after_paren = false;
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    const uint8_t c = b[i];
    if (c == '"') {
      for (++i; i < n && b[i] != '"'; ++i)
        if (b[i] == '\\') ++i;
      ++i;
      after_paren = false;
    } else if (c == ';' && i + 1 < n && b[i + 1] == ';') {
      while (i < n && b[i] != '\n') ++i;
    } else if (c == '(' && i + 1 < n && b[i + 1] == ';') {
      uint64_t open = 1;
      for (i += 2; i < n && open > 0;) {
        if (b[i] == '(' && i + 1 < n && b[i + 1] == ';') ++open, i += 2;
        else if (b[i] == ';' && i + 1 < n && b[i + 1] == ')') --open, i += 2;
        else ++i;
      }
    } else if (c == '(') {
      ++parens;
      after_paren = true;
      ++i;
    } else if (c == ')') {
      if (parens > 0) --parens;
      after_paren = false;
      ++i;
    } else if (space(c)) {
      ++i;
    } else {
      const size_t start = i;
      while (i < n && !space(b[i]) && b[i] != '(' && b[i] != ')' && b[i] != '"' && b[i] != ';') ++i;
      if (i == start) ++i;
      const std::string_view word(reinterpret_cast<const char*>(b.data()) + start, i - start);
      if (!after_paren && (word == "block" || word == "loop" || word == "if" || word == "try")) ++plain;
      else if (word == "end" && plain > 0) --plain;
      after_paren = false;
    }
    deepest = std::max(deepest, parens + plain);
  }
  return deepest;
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

namespace {

// The text format, parsed and written out in the binary format, so that both forms take the one
// path of checks below. The parser recurses on nesting: that is bounded first.
bool text_to_binary(const std::vector<uint8_t>& bytes, const wabt::Features& features,
                    std::vector<uint8_t>* out, std::string* error) {
  using namespace wabt;
  // The parser builds the whole module before the limits can be counted: six bytes of text,
  // "(loop)", make a 400-byte node, so the text's size is what bounds the memory it takes.
  constexpr uint64_t kMaxTextBytes = 4 << 20;
  if (bytes.size() > kMaxTextBytes) {
    *error = "too many bytes in a text-format module: " + std::to_string(bytes.size()) + " (limit " +
             std::to_string(kMaxTextBytes) + ")";
    return false;
  }
  const uint64_t depth = text_nesting(bytes);
  // A little room for the module, the function and a folded instruction around the blocks.
  constexpr uint64_t kAround = 8;
  if (depth > ModuleLimits::kNesting + kAround) {
    *error = "too many nested blocks or expressions: " + std::to_string(depth) + " (limit " +
             std::to_string(ModuleLimits::kNesting) + ")";
    return false;
  }
  Errors errors;
  std::unique_ptr<Module> m;
  auto lexer = WastLexer::CreateBufferLexer("module.wat", bytes.data(), bytes.size(), &errors);
  WastParseOptions popts(features);
  if (Failed(ParseWatModule(lexer.get(), &m, &errors, &popts)) || Failed(ResolveNamesModule(m.get(), &errors)) ||
      Failed(ValidateModule(m.get(), &errors, ValidateOptions(features)))) {
    *error = FormatErrorsToString(errors, Location::Type::Text);
    return false;
  }
  MemoryStream stream;
  WriteBinaryOptions wopts(features, /*canonicalize_lebs=*/true, /*relocatable=*/false,
                           /*write_debug_names=*/false);
  if (Failed(WriteBinaryModule(&stream, m.get(), wopts))) {
    *error = "writing the module in the binary format failed";
    return false;
  }
  *out = std::move(stream.output_buffer().data);
  return true;
}

}  // namespace

skerrow::Result<Output, std::string> instrument(const std::vector<uint8_t>& bytes, const Options& options) {
  using namespace wabt;
  Features features = sandbox_features();
  std::vector<uint8_t> converted;
  const std::vector<uint8_t>* b = &bytes;
  if (!is_binary(bytes)) {
    std::string why;
    if (!text_to_binary(bytes, features, &converted, &why)) return skerrow::fail(std::move(why));
    b = &converted;
  }
  for (auto check : {malformed_custom_section, implausible_counts}) {
    if (std::string why = check(*b); !why.empty()) {
      return skerrow::fail(why);
    }
  }
  ReadBinaryOptions ropts(features, nullptr, /*read_debug_names=*/false,
                          /*stop_on_first_error=*/true, /*fail_on_custom_section_error=*/false);
  {
    LimitCheck limits(options.max_table_elements);
    (void)ReadBinary(b->data(), b->size(), &limits, ropts);  // other faults: the readers below report them
    if (!limits.violation.empty()) {
      return skerrow::fail(limits.violation);
    }
    if (std::string over = limits.seal_cost_violation(); !over.empty()) {
      return skerrow::fail(over);
    }
  }
  Errors errors;
  // wabt's IR reader asserts on some malformed code (an `end` with nothing to close) and would
  // abort the process; its interpreter reader validates while it reads and refuses them
  // cleanly, so it sees untrusted bytes first.
  {
    interp::ModuleDesc checked;
    if (Failed(interp::ReadBinaryInterp("module.wasm", b->data(), b->size(), ropts, &errors, &checked))) {
      return skerrow::fail(FormatErrorsToString(errors, Location::Type::Binary));
    }
  }
  Module m;
  if (Failed(ReadBinaryIr("module.wasm", b->data(), b->size(), ropts, &errors, &m)) ||
      Failed(ValidateModule(&m, &errors, ValidateOptions(features)))) {
    return skerrow::fail(FormatErrorsToString(errors, Location::Type::Binary));
  }
  Output out;
  Pass pass{m, options, {}};
  if (!pass.run(&out)) {
    return skerrow::fail(pass.error);
  }
  // Our own output must validate too; a failure here is a fault of the pass, never run.
  if (Failed(ValidateModule(&m, &errors, ValidateOptions(features)))) {
    return skerrow::fail("metered module does not validate: " + FormatErrorsToString(errors, Location::Type::Binary));
  }
  MemoryStream stream;
  WriteBinaryOptions wopts(features, /*canonicalize_lebs=*/true, /*relocatable=*/false,
                           /*write_debug_names=*/false);
  if (Failed(WriteBinaryModule(&stream, &m, wopts))) {
    return skerrow::fail("writing the metered module failed");
  }
  out.wasm = std::move(stream.output_buffer().data);
  return out;
}

}  // namespace engine::meter
