// Whether the process runs under a limit of its address space (RLIMIT_AS), where each
// thread's stack and malloc arena reserves room that it may never use.
#pragma once

bool AddressSpaceLimited();
