/* Hooks through which tests steer the runtime's parallel launch and workspace pool. Not used by the
 * library itself. */
#ifndef ORVEL_ZELKOR_RUNTIME_RUNTIME_TEST_HOOKS_H
#define ORVEL_ZELKOR_RUNTIME_RUNTIME_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every later launch runs num_task tasks whatever it asks for; 0 ends the override. */
void RuntimeTestForceTaskCount(int num_task);

/* Resizes the worker pool to num_threads threads (the caller included); 0 reads TVM_NUM_THREADS
 * again as the first launch does. Waits for a running launch to finish. */
void RuntimeTestSetThreadCount(int num_threads);

/* The thread count launches use now (reads TVM_NUM_THREADS if no launch has yet). */
int RuntimeTestThreadCount(void);

/* The n-th workspace request from now on (1 = the next one, on any thread) returns NULL; 0 cancels. */
void RuntimeTestFailWorkspaceRequest(int n);

/* Workspace blocks the calling thread has been handed and not yet returned. A thread holds a pool
 * only while it has blocks out or a hold keeps it (zelkor::runtime::ScratchHold); without one these
 * three report 0. */
int RuntimeTestWorkspaceBlocksInUse(void);

/* Bytes the calling thread's pool holds: its area and any blocks of their own still out. */
uint64_t RuntimeTestWorkspaceBytesHeld(void);

/* Areas and blocks of their own the calling thread's pool has allocated since it was made. */
uint64_t RuntimeTestWorkspaceBlocksAllocated(void);

/* Bytes of freed arrays the runtime keeps for reuse, on every thread. */
uint64_t RuntimeTestArrayBytesKept(void);

#ifdef __cplusplus
}
#endif

#endif
