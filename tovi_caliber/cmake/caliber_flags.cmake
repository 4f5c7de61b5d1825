# The solver's inner loops call sqrt on every iteration; without errno handling GCC emits the
# instruction alone. Results are unchanged (this is not a fast-math flag).
target_compile_options(tovi_caliber PRIVATE -fno-math-errno)
