# Rewrites a module's C made by wasm2c so that its loads and stores address the linear memory from
# a base pointer each function reads once, instead of through the memory's record on every access:
#   cmake -DIN=module.c -DOUT=module.c -P wasm2c_memory_base.cmake
# A store through the memory could change that record as far as the compiler knows, so it read
# the base again after every store; and each load went through an empty asm that held its value in
# a general register. Both kept the hot loops from being scheduled like the module's own code.
# This is sound only with guard pages: the memory sits in a fixed reservation and growing it does
# not move it, and an access outside it faults there. A load whose value is unused may now be
# dropped, so it does not trap; every access that is made still does.
file(READ ${IN} text)

set(_anchor "DEFINE_STORE(i64_store32, u32, u64)\n")
string(FIND "${text}" "${_anchor}" _at)
string(FIND "${text}" "  FUNC_PROLOGUE;\n" _prologue)
if(_at EQUAL -1 OR _prologue EQUAL -1)
  message(WARNING "${IN}: not the wasm2c output this rewrite knows; left as it is (slower)")
  if(NOT IN STREQUAL OUT)
    file(WRITE ${OUT} "${text}")
  endif()
  return()
endif()

string(REGEX REPLACE "([a-z0-9]+_(load|store)[a-z0-9_]*)\\(&instance->w2c_c, " "\\1_at(w2c_membase, " text "${text}")
string(REGEX MATCH "_(load|store)[a-z0-9_]*\\(&instance->" _left "${text}")
if(_left)
  message(FATAL_ERROR "${IN}: an access to a memory other than the module's own: ${_left}")
endif()
string(REPLACE "  FUNC_PROLOGUE;\n" "  FUNC_PROLOGUE;\n  u8* const w2c_membase = instance->w2c_c.data;\n" text "${text}")

set(_helpers [=[
#if !(WASM_RT_MEMCHECK_SIGNAL_HANDLER || WASM_RT_MEMCHECK_GUARD_PAGES) || WABT_BIG_ENDIAN
#error "loads and stores from a fixed base need guard pages on a little-endian machine"
#endif
#define DEFINE_LOAD_AT(name, t1, t2, t3)                    \
  static inline t3 name##_at(const u8* base, u64 addr) {   \
    t1 result;                                              \
    memcpy(&result, base + addr, sizeof(t1));               \
    return (t3)(t2)result;                                  \
  }
#define DEFINE_STORE_AT(name, t1, t2)                       \
  static inline void name##_at(u8* base, u64 addr, t2 v) { \
    t1 wrapped = (t1)v;                                     \
    memcpy(base + addr, &wrapped, sizeof(t1));              \
  }
DEFINE_LOAD_AT(i32_load, u32, u32, u32)
DEFINE_LOAD_AT(i64_load, u64, u64, u64)
DEFINE_LOAD_AT(f32_load, f32, f32, f32)
DEFINE_LOAD_AT(f64_load, f64, f64, f64)
DEFINE_LOAD_AT(i32_load8_s, s8, s32, u32)
DEFINE_LOAD_AT(i64_load8_s, s8, s64, u64)
DEFINE_LOAD_AT(i32_load8_u, u8, u32, u32)
DEFINE_LOAD_AT(i64_load8_u, u8, u64, u64)
DEFINE_LOAD_AT(i32_load16_s, s16, s32, u32)
DEFINE_LOAD_AT(i64_load16_s, s16, s64, u64)
DEFINE_LOAD_AT(i32_load16_u, u16, u32, u32)
DEFINE_LOAD_AT(i64_load16_u, u16, u64, u64)
DEFINE_LOAD_AT(i64_load32_s, s32, s64, u64)
DEFINE_LOAD_AT(i64_load32_u, u32, u64, u64)
DEFINE_STORE_AT(i32_store, u32, u32)
DEFINE_STORE_AT(i64_store, u64, u64)
DEFINE_STORE_AT(f32_store, f32, f32)
DEFINE_STORE_AT(f64_store, f64, f64)
DEFINE_STORE_AT(i32_store8, u8, u32)
DEFINE_STORE_AT(i32_store16, u16, u32)
DEFINE_STORE_AT(i64_store8, u8, u64)
DEFINE_STORE_AT(i64_store16, u16, u64)
DEFINE_STORE_AT(i64_store32, u32, u64)
]=])
string(REPLACE "${_anchor}" "${_anchor}${_helpers}" text "${text}")
file(WRITE ${OUT} "${text}")
