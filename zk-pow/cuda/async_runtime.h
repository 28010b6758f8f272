#pragma once
/* Thin C-linkage shims over the CUDA runtime. Handles are the runtime's own
 * (stream, event, graph, executable graph) passed as opaque pointers. Every
 * shim but the last two returns true when the runtime call succeeded; none
 * prints anything or keeps error state. */

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

bool quarn_cuda_stream_create(void** stream);
bool quarn_cuda_stream_destroy(void* stream);
bool quarn_cuda_event_create(void** event);
bool quarn_cuda_event_destroy(void* event);
bool quarn_cuda_event_record(void* event, void* stream);
/* True only when the event has completed; "not ready" gives false. */
bool quarn_cuda_event_query(void* event);
bool quarn_cuda_event_synchronize(void* event);
bool quarn_cuda_stream_synchronize(void* stream);
bool quarn_cuda_memcpy_dtoh_async(void* host_dst, const void* device_src, size_t bytes, void* stream);
bool quarn_cuda_graph_begin_capture(void* ignored, void* stream);
bool quarn_cuda_graph_end_capture(void* stream, void** graph);
bool quarn_cuda_graph_instantiate(void** graph_exec, void* graph);
bool quarn_cuda_graph_launch(void* graph_exec, void* stream);
bool quarn_cuda_graph_exec_destroy(void* graph_exec);
bool quarn_cuda_graph_destroy(void* graph);
/* Attributes 75 and 76 of the ordinal; on failure returns false and writes
 * nothing. Either output may be null. */
bool quarn_cuda_device_compute_capability(int device, int* major, int* minor);
/* Pinned host memory (flags 0); null on failure. */
void* quarn_cuda_host_alloc(size_t bytes);
/* The runtime's status code, 0 on success. */
int quarn_cuda_host_free(void* ptr);

#ifdef __cplusplus
}
#endif
