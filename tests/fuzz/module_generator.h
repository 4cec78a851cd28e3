#pragma once
// Turns any bytes into a valid module in the text format, so that every mutation of them is a
// module both tiers run: nested loops, blocks and ifs, memory loads, stores, growth, fill and
// copy, calls and recursion, indirect calls through a table with null, mistyped and missing
// entries, globals, float and 64-bit arithmetic, traps, and a start function that may do any
// of these. Every function works on i32 values; "run" takes two and returns one.
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

class ModuleGenerator {
 public:
  ModuleGenerator(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  std::string module() {
    std::string m = "(module\n  (type $un (func (param i32) (result i32)))\n"
                    "  (type $bin (func (param i32 i32) (result i32)))\n";
    const int pages = pick(3);
    m += "  (memory (export \"memory\") " + std::to_string(pages);
    if (pick(2)) m += " " + std::to_string(pages + pick(4));
    m += ")\n";
    const int table = pick(6);
    m += "  (table " + std::to_string(table) + " funcref)\n";
    // Entries past the table's end trap at instantiation; $pair is of the other type.
    const char* funcs[] = {"$f0", "$f1", "$pair"};
    const int entries = pick(5);
    if (entries > 0) {
      m += "  (elem (i32.const " + std::to_string(pick(3)) + ")";
      for (int i = 0; i < entries; ++i) m += std::string(" ") + funcs[pick(3)];
      m += ")\n";
    }
    m += "  (global $g (mut i32) (i32.const " + constant() + "))\n";
    m += "  (func $f0 (type $un) " + expr(1, 3) + ")\n";
    m += "  (func $f1 (type $un) " + expr(1, 3) + ")\n";
    m += "  (func $pair (type $bin) " + expr(2, 3) + ")\n";
    if (pick(2)) m += "  (func $start " + statements(0, 3) + ")\n  (start $start)\n";
    m += "  (func (export \"run\") (param i32 i32) (result i32) " + statements(2, 4) + " " + expr(2, 4) + ")\n";
    return m + ")\n";
  }

 private:
  int pick(int n) { return p_ < end_ ? *p_++ % n : 0; }

  std::string constant() {
    switch (pick(6)) {
      case 0: return "0";
      case 1: return "-1";
      case 2: return "0x7fffffff";
      case 3: return "0x80000000";
      case 4: return std::to_string(pick(256) * 256 + pick(256));
      default: return std::to_string(pick(64));
    }
  }

  std::string leaf(int params) {
    switch (pick(3)) {
      case 0: return params > 0 ? "(local.get " + std::to_string(pick(params)) + ")" : "(global.get $g)";
      case 1: return "(global.get $g)";
      default: return "(i32.const " + constant() + ")";
    }
  }

  std::string expr(int params, int depth) {
    if (depth == 0) return leaf(params);
    const int d = depth - 1;
    static const char* kBinary[] = {"add", "sub", "mul", "div_s", "div_u", "rem_s", "rem_u", "and", "or", "xor",
                                    "shl", "shr_s", "shr_u", "rotl", "eq", "lt_s", "gt_u", "ne"};
    static const char* kLoads[] = {"i32.load", "i32.load8_u", "i32.load16_s"};
    switch (pick(16)) {
      case 0: return leaf(params);
      case 1: return "(i32." + std::string(kBinary[pick(18)]) + " " + expr(params, d) + " " + expr(params, d) + ")";
      case 2:
        return "(" + std::string(kLoads[pick(3)]) + " offset=" + std::to_string(pick(4) * 30000) + " " +
               expr(params, d) + ")";
      case 3: return "(memory.grow " + expr(params, d) + ")";
      case 4: return "(memory.size)";
      case 5: return "(call $f" + std::to_string(pick(2)) + " " + expr(params, d) + ")";
      case 6: return "(call $pair " + expr(params, d) + " " + expr(params, d) + ")";
      case 7: return "(call_indirect (type $un) " + expr(params, d) + " " + expr(params, d) + ")";
      case 8: return "(block (result i32) " + statements(params, d) + " " + expr(params, d) + ")";
      case 9:  // runs until the condition fails or the fuel runs out
        return "(loop (result i32) " + statements(params, d) + " (br_if 0 " + expr(params, d) + ") " +
               expr(params, d) + ")";
      case 10:
        return "(if (result i32) " + expr(params, d) + " (then " + expr(params, d) + ") (else " + expr(params, d) +
               "))";
      case 11: return "(select " + expr(params, d) + " " + expr(params, d) + " " + expr(params, d) + ")";
      case 12:
        return "(i32.reinterpret_f32 (f32.sqrt (f32.div (f32.convert_i32_s " + expr(params, d) +
               ") (f32.convert_i32_u " + expr(params, d) + "))))";
      case 13: return "(i32.trunc_f64_s (f64.div (f64.convert_i32_s " + expr(params, d) + ") (f64.const 0.25)))";
      case 14:
        return "(i32.wrap_i64 (i64.rem_s (i64.extend_i32_s " + expr(params, d) + ") (i64.extend_i32_u " +
               expr(params, d) + ")))";
      default: return pick(8) ? leaf(params) : "(unreachable)";
    }
  }

  std::string statements(int params, int depth) {
    std::string out;
    for (int n = pick(4); n > 0; --n) {
      const int d = depth > 0 ? depth - 1 : 0;
      switch (pick(7)) {
        case 0:
          out += "(i32.store offset=" + std::to_string(pick(3) * 40000) + " " + expr(params, d) + " " +
                 expr(params, d) + ")";
          break;
        case 1: out += "(global.set $g " + expr(params, d) + ")"; break;
        case 2: out += "(drop " + expr(params, d) + ")"; break;
        case 3: out += "(memory.fill " + expr(params, d) + " " + expr(params, d) + " " + expr(params, d) + ")"; break;
        case 4: out += "(memory.copy " + expr(params, d) + " " + expr(params, d) + " " + expr(params, d) + ")"; break;
        case 5:
          if (params > 0) out += "(local.set " + std::to_string(pick(params)) + " " + expr(params, d) + ")";
          break;
        default: out += "(drop (memory.grow " + expr(params, d) + "))"; break;
      }
      out += " ";
    }
    return out;
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace fuzz
