#!/usr/bin/env bash
# Instruction checks on the PTX of the test instantiations.
#   check_ptx.sh <compute_75.ptx> <compute_80.ptx>
set -uo pipefail
ptx75="$1"; ptx80="$2"
fail=0

# The body of one entry: from its .entry line to the next entry (inline asm
# blocks put braces in column 0, so the closing brace does not mark the end).
body() {  # file mangled-name-fragment
  awk -v pat="$2" '
    /\/\/ \.globl/ { inside = 0 }
    /^\.(visible |weak )*\.entry/ { inside = index($0, pat) > 0 }
    inside { print }' "$1"
}

expect() {  # description file entry regex min-count
  local n
  n=$(body "$2" "$3" | grep -cE "$4")
  if ((n < $5)); then
    echo "FAIL: $1: $n x /$4/ in $3 ($(basename "$2")), want >= $5"; fail=1
  else
    echo "ok:   $1 ($n)"
  fi
}

expect_none() {  # description file entry regex
  local n
  n=$(body "$2" "$3" | grep -cE "$4")
  if ((n != 0)); then
    echo "FAIL: $1: $n x /$4/ in $3 ($(basename "$2"))"; body "$2" "$3" | grep -E "$4" | head -3; fail=1
  else
    echo "ok:   $1"
  fi
}

# Each primitive alone: besides parameter loads, address conversions and the
# store of the result, the body is exactly its one instruction.
expect_only() {  # description file entry regex
  local rest n
  rest=$(body "$2" "$3" | sed -e 's://.*$::' | grep -vE '^\s*$|\.entry|\.param|^\s*[(){}]\s*$|^\s*\)|\.reg|ld\.param|cvta\.to\.global|st\.global|^\s*ret;')
  n=$(grep -c . <<<"$rest")
  if ((n != 1)) || ! grep -qE "$4" <<<"$rest"; then
    echo "FAIL: $1: want only /$4/ in $3 ($(basename "$2")), found:"; sed 's/^/      /' <<<"$rest"; fail=1
  else
    echo "ok:   $1 ($(sed -E 's/^\s+//' <<<"$rest"))"
  fi
}

for f in "$ptx75" "$ptx80"; do
  expect_only "primitive prmt.b32" "$f" prim_prmt_kernel '^\s*prmt\.b32 %r[0-9]+, %r[0-9]+, 1684300900, 21072;$'
  expect_only "primitive lop3.b32" "$f" prim_lop3_kernel '^\s*lop3\.b32 %r[0-9]+, %r[0-9]+, 983055, 1677747200, 234;$'
  expect_only "primitive sub.f16x2" "$f" prim_sub_f16x2_kernel '^\s*sub\.f16x2 %r[0-9]+, %r[0-9]+, %r[0-9]+;$'
  expect_only "primitive fma.rn.f16x2" "$f" prim_fma_rn_f16x2_kernel '^\s*fma\.rn\.f16x2 %r[0-9]+, %r[0-9]+, %r[0-9]+, %r[0-9]+;$'
  expect_only "primitive ld.global.nc.L1::no_allocate.v4.u32" "$f" prim_ld_nc_kernel \
    '^\s*ld\.global\.nc\.L1::no_allocate\.v4\.u32 \{%r[0-9]+, %r[0-9]+, %r[0-9]+, %r[0-9]+\}, \[%rd[0-9]+\];$'
  expect_only "primitive fma.rn.f32" "$f" prim_fma_rn_f32_kernel '^\s*fma\.rn\.f32\s+%f[0-9]+, %f[0-9]+, %f[0-9]+, %f[0-9]+;$'
  expect_only "primitive add.rn.f32" "$f" prim_add_rn_f32_kernel '^\s*add\.rn\.f32\s+%f[0-9]+, %f[0-9]+, %f[0-9]+;$'
  expect_only "primitive mul.rn.f32" "$f" prim_mul_rn_f32_kernel '^\s*mul\.rn\.f32\s+%f[0-9]+, %f[0-9]+, %f[0-9]+;$'
done

conv=convert_words_kernel
# 0x64646464 = 1684300900, selectors 0x5250 = 21072 and 0x5351 = 21329.
for f in "$ptx75" "$ptx80"; do
  expect "converter permute, bytes 0 and 2" "$f" $conv 'prmt\.b32 [^,]+, [^,]+, 1684300900, 21072;' 4
  expect "converter permute, bytes 1 and 3" "$f" $conv 'prmt\.b32 [^,]+, [^,]+, 1684300900, 21329;' 4
  expect "converter packed subtraction" "$f" $conv 'sub\.f16x2' 8
  expect_none "converter: no integer-to-float conversion" "$f" $conv 'cvt\.[a-z]+\.f(16|32)\.[su](8|16|32|64)|cvt\.f(16|32)\.[su]|i2f'
done

# Int4: per word two AND-ORs (lop3 code 0xea = 234) with 0x000f000f = 983055 and
# two with 0x00f000f0 = 15728880, OR-ing 0x64006400 = 1677747200; then a
# packed subtraction and a packed fma per pair of lanes. Four words per call.
conv4=convert_int4_words_kernel
for f in "$ptx75" "$ptx80"; do
  expect "int4 converter: AND-OR of the low nibbles" "$f" $conv4 'lop3\.b32 [^,]+, [^,]+, 983055, 1677747200, 234;' 4
  expect "int4 converter: AND-OR of the high nibbles" "$f" $conv4 'lop3\.b32 [^,]+, [^,]+, 15728880, 1677747200, 234;' 4
  expect "int4 converter: packed subtraction of 1032" "$f" $conv4 'sub\.f16x2' 8
  expect "int4 converter: packed fma by 1/16 and -72" "$f" $conv4 'fma\.rn\.f16x2' 8
  expect_none "int4 converter: no integer-to-float conversion" "$f" $conv4 'cvt\.[a-z]+\.f(16|32)\.[su](8|16|32|64)|cvt\.f(16|32)\.[su]|i2f'
done

warp75='warp_kgroups_kernelINS_4Sm75ILi32'
warp80='warp_kgroups_kernelINS_4Sm80ILi32ELi2'
main75='mainloop_kernelINS_4Sm75ILi32'
main80='mainloop_kernelINS_4Sm80ILi32ELi3'

# Turing: four ldmatrix.x4 of B per warp tile, 16 x 8 x 8 MMAs, 64 per tile of TM 32.
expect "Sm75 warp: B and A ldmatrix x4" "$ptx75" $warp75 'ldmatrix\.sync\.aligned\.(m8n8\.x4|x4\.m8n8)\.shared\.b16' 8
expect "Sm75 warp: m16n8k8 fp16 MMA, fp32 accumulate" "$ptx75" $warp75 'mma\.sync\.aligned\.m16n8k8\.row\.col\.f32\.f16\.f16\.f32' 64
expect "Sm75 warp: scale by packed fp16 multiply" "$ptx75" $warp75 'mul(\.rn)?\.f16x2' 32
expect "Sm75 warp: converter permutes" "$ptx75" $warp75 'prmt\.b32 [^,]+, [^,]+, 1684300900, 2(1072|1329);' 32
expect "Sm75 main loop: m16n8k8 MMAs" "$ptx75" $main75 'mma\.sync\.aligned\.m16n8k8\.row\.col\.f32\.f16\.f16\.f32' 64
expect_none "Sm75 main loop: no asynchronous copies" "$ptx75" $main75 'cp\.async'
expect_none "Sm75 main loop: no m16n8k16" "$ptx75" $main75 'm16n8k16'

# Ampere: 16 x 8 x 16 MMAs, 32 per tile of TM 32; 16-byte L2-only copies only.
expect "Sm80 warp: ldmatrix x4" "$ptx80" $warp80 'ldmatrix\.sync\.aligned\.(m8n8\.x4|x4\.m8n8)\.shared\.b16' 8
expect "Sm80 warp: m16n8k16 fp16 MMA, fp32 accumulate" "$ptx80" $warp80 'mma\.sync\.aligned\.m16n8k16\.row\.col\.f32\.f16\.f16\.f32' 32
expect "Sm80 main loop: m16n8k16 MMAs" "$ptx80" $main80 'mma\.sync\.aligned\.m16n8k16\.row\.col\.f32\.f16\.f16\.f32' 32
expect "Sm80 main loop: 16-byte cp.async.cg" "$ptx80" $main80 'cp\.async\.cg\.shared\.global(\.L2::128B)? \[[^]]+\], \[[^]]+\], 16' 6
expect_none "Sm80 main loop: no copy of another width" "$ptx80" $main80 'cp\.async\.c[ag]\.shared\.global(\.L2::[0-9]+B)? \[[^]]+\], \[[^]]+\], ([0-9]|1[0-5]|[2-9][0-9])[,;]'
expect "Sm80 main loop: one group per tile" "$ptx80" $main80 'cp\.async\.commit_group' 2
expect "Sm80 main loop: waits leave Stages - 2 = 1 group pending" "$ptx80" $main80 'cp\.async\.wait_group 1' 1
expect "Sm80 main loop: drained before returning" "$ptx80" $main80 'cp\.async\.wait_(all|group 0)' 1
expect "Sm80 main loop: scale by packed fp16 multiply" "$ptx80" $main80 'mul(\.rn)?\.f16x2' 8

# Int4 main loops: B stays 4-bit in shared memory and is widened after the
# warp's load by the AND-OR converter (no byte permutes); Ampere copies 16
# bytes per cp.async, Turing stages through registers.
main75_4='mainloop_kernelINS_8Int4Sm75ILi32'
main80_4='mainloop_kernelINS_8Int4Sm80ILi32ELi3'
expect "Sm75 int4 main loop: m16n8k8 MMAs" "$ptx75" $main75_4 'mma\.sync\.aligned\.m16n8k8\.row\.col\.f32\.f16\.f16\.f32' 64
expect "Sm75 int4 main loop: AND-OR of the low nibbles" "$ptx75" $main75_4 'lop3\.b32 [^,]+, [^,]+, 983055, 1677747200, 234;' 8
expect "Sm75 int4 main loop: AND-OR of the high nibbles" "$ptx75" $main75_4 'lop3\.b32 [^,]+, [^,]+, 15728880, 1677747200, 234;' 8
expect_none "Sm75 int4 main loop: no asynchronous copies" "$ptx75" $main75_4 'cp\.async'
expect_none "Sm75 int4 main loop: no int8 permutes" "$ptx75" $main75_4 'prmt\.b32 [^,]+, [^,]+, 1684300900'
expect "Sm80 int4 main loop: m16n8k16 MMAs" "$ptx80" $main80_4 'mma\.sync\.aligned\.m16n8k16\.row\.col\.f32\.f16\.f16\.f32' 32
expect "Sm80 int4 main loop: 16-byte cp.async.cg" "$ptx80" $main80_4 'cp\.async\.cg\.shared\.global(\.L2::128B)? \[[^]]+\], \[[^]]+\], 16' 4
expect_none "Sm80 int4 main loop: no copy of another width" "$ptx80" $main80_4 'cp\.async\.c[ag]\.shared\.global(\.L2::[0-9]+B)? \[[^]]+\], \[[^]]+\], ([0-9]|1[0-5]|[2-9][0-9])[,;]'
expect "Sm80 int4 main loop: AND-OR of the low nibbles" "$ptx80" $main80_4 'lop3\.b32 [^,]+, [^,]+, 983055, 1677747200, 234;' 8
expect "Sm80 int4 main loop: scale by packed fp16 multiply" "$ptx80" $main80_4 'mul(\.rn)?\.f16x2' 8
expect_none "Sm80 int4 main loop: no int8 permutes" "$ptx80" $main80_4 'prmt\.b32 [^,]+, [^,]+, 1684300900'
expect_none "gate: Sm80 int4 body empty in the compute_75 image" "$ptx75" $main80_4 'mma\.sync|ld\.global|st\.global|ldmatrix'

# GELU: one approximate tanh per element, no exponential (Turing and later).
gelu='output_op_kernelIN6morwen20EpilogueOpBiasMwGelu'
for f in "$ptx75" "$ptx80"; do
  expect "GELU: tanh.approx.f32 per element" "$f" $gelu 'tanh\.approx\.f32' 8
  expect_none "GELU: no exponential" "$f" $gelu 'ex2\.'
done

# The generation gate: another generation's body is empty.
expect_none "gate: Sm80 body empty in the compute_75 image" "$ptx75" $main80 'mma\.sync|ld\.global|st\.global|ldmatrix'
expect_none "gate: Sm75 body empty in the compute_80 image" "$ptx80" $main75 'mma\.sync|ld\.global|st\.global|ldmatrix'

exit $fail
