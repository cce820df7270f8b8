// SPDX-License-Identifier: BSD-2-Clause
// 16 MiB of initialised data: linked into a test program, it gives that program the size
// of a large real second stage (non-zero, so that the whole array is carried in the file).
__attribute__((used)) volatile const unsigned char vorn_test_ballast[16u << 20] = {1};
