// Runtime shims for the host side of the miner; see async_runtime.h.

#include "async_runtime.h"

#include <cuda_runtime.h>

namespace {

cudaStream_t as_stream(void* s) { return static_cast<cudaStream_t>(s); }
cudaEvent_t as_event(void* e) { return static_cast<cudaEvent_t>(e); }

}  // namespace

extern "C" {

bool quarn_cuda_stream_create(void** stream) {
  cudaStream_t s = nullptr;
  if (cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking) != cudaSuccess) return false;
  *stream = s;
  return true;
}

bool quarn_cuda_stream_destroy(void* stream) { return cudaStreamDestroy(as_stream(stream)) == cudaSuccess; }

bool quarn_cuda_event_create(void** event) {
  cudaEvent_t e = nullptr;
  if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) return false;
  *event = e;
  return true;
}

bool quarn_cuda_event_destroy(void* event) { return cudaEventDestroy(as_event(event)) == cudaSuccess; }

bool quarn_cuda_event_record(void* event, void* stream) {
  return cudaEventRecord(as_event(event), as_stream(stream)) == cudaSuccess;
}

bool quarn_cuda_event_query(void* event) { return cudaEventQuery(as_event(event)) == cudaSuccess; }

bool quarn_cuda_event_synchronize(void* event) { return cudaEventSynchronize(as_event(event)) == cudaSuccess; }

bool quarn_cuda_stream_synchronize(void* stream) { return cudaStreamSynchronize(as_stream(stream)) == cudaSuccess; }

bool quarn_cuda_memcpy_dtoh_async(void* host_dst, const void* device_src, size_t bytes, void* stream) {
  return cudaMemcpyAsync(host_dst, device_src, bytes, cudaMemcpyDeviceToHost, as_stream(stream)) == cudaSuccess;
}

bool quarn_cuda_graph_begin_capture(void*, void* stream) {
  return cudaStreamBeginCapture(as_stream(stream), cudaStreamCaptureModeGlobal) == cudaSuccess;
}

bool quarn_cuda_graph_end_capture(void* stream, void** graph) {
  cudaGraph_t g = nullptr;
  if (cudaStreamEndCapture(as_stream(stream), &g) != cudaSuccess) return false;
  *graph = g;
  return true;
}

bool quarn_cuda_graph_instantiate(void** graph_exec, void* graph) {
  cudaGraphExec_t exec = nullptr;
  if (cudaGraphInstantiate(&exec, static_cast<cudaGraph_t>(graph), 0) != cudaSuccess) return false;
  *graph_exec = exec;
  return true;
}

bool quarn_cuda_graph_launch(void* graph_exec, void* stream) {
  return cudaGraphLaunch(static_cast<cudaGraphExec_t>(graph_exec), as_stream(stream)) == cudaSuccess;
}

bool quarn_cuda_graph_exec_destroy(void* graph_exec) {
  return cudaGraphExecDestroy(static_cast<cudaGraphExec_t>(graph_exec)) == cudaSuccess;
}

bool quarn_cuda_graph_destroy(void* graph) { return cudaGraphDestroy(static_cast<cudaGraph_t>(graph)) == cudaSuccess; }

bool quarn_cuda_device_compute_capability(int device, int* major, int* minor) {
  int ma = 0;
  int mi = 0;
  if (cudaDeviceGetAttribute(&ma, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) return false;
  if (cudaDeviceGetAttribute(&mi, cudaDevAttrComputeCapabilityMinor, device) != cudaSuccess) return false;
  if (major != nullptr) *major = ma;
  if (minor != nullptr) *minor = mi;
  return true;
}

void* quarn_cuda_host_alloc(size_t bytes) {
  void* p = nullptr;
  if (cudaHostAlloc(&p, bytes, cudaHostAllocDefault) != cudaSuccess) return nullptr;
  return p;
}

int quarn_cuda_host_free(void* ptr) { return static_cast<int>(cudaFreeHost(ptr)); }

}  // extern "C"
