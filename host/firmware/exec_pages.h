// SPDX-License-Identifier: BSD-2-Clause
// Executable firmware pages for tests that run a loaded image's code on the host.
// The stand-in's pages are ordinary heap memory, which the host does not execute;
// with this switch on, every page range AllocatePages hands out is also executable
// until it is freed. The switch is off again after every fw::reset().
#pragma once

namespace fw {

void use_executable_pages();

} // namespace fw
