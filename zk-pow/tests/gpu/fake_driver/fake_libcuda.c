/* A stand-in for the NVIDIA driver library, for tests on machines without a
 * GPU: the entry points the cuda device resolves, answering from environment
 * variables read at each call.
 *
 *   FAKE_CUDA_DRIVER_VERSION  cuDriverGetVersion's number (default 13000)
 *   FAKE_CUDA_DEVICES         device count (default 1)
 *   FAKE_CUDA_CC              "major.minor" (default "8.6")
 *   FAKE_CUDA_CC_ERROR        a CUresult the capability attributes fail with
 *   FAKE_CUDA_FREE_BYTES      cuMemGetInfo's free figure (default 24 GiB)
 *   FAKE_CUDA_TOTAL_BYTES     cuMemGetInfo's total figure (default 24 GiB)
 *   FAKE_CUDA_JIT_LOG         when set, module loads fail with
 *                             CUDA_ERROR_INVALID_PTX and this text in the
 *                             JIT error log
 * Everything else the miner needs of a GPU fails with CUDA_ERROR_NOT_SUPPORTED. */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int CUresult;
typedef int CUdevice;
typedef void* CUcontext;
typedef void* CUmodule;
typedef void* CUfunction;
typedef void* CUstream;
typedef unsigned long long CUdeviceptr;

/* Result codes, JIT option ids and attribute ids the fake answers to; anything else passes through
   the generic paths. */
enum {
  ok = 0,
  invalid_value = 1,
  no_device = 100,
  invalid_device = 101,
  invalid_ptx = 218,
  not_supported = 801,
  jit_error_log_buffer = 5,
  jit_error_log_buffer_size = 6,
  attribute_cc_major = 75,
  attribute_cc_minor = 76,
};

/* Unset or empty falls back to the default; otherwise strtol reads the leading digits with no end
   check, so "3x" gives 3 and non-numeric text gives 0. */
static long env_long(const char* name, long fallback) {
  const char* raw = getenv(name);
  return raw != NULL && *raw != '\0' ? strtol(raw, NULL, 10) : fallback;
}

static unsigned long long env_ull(const char* name, unsigned long long fallback) {
  const char* raw = getenv(name);
  return raw != NULL && *raw != '\0' ? strtoull(raw, NULL, 10) : fallback;
}

/* An ordinal is valid in [0, FAKE_CUDA_DEVICES), read at each call: with the variable at 2,
   ordinals 0 and 1 pass. */
static int valid(int ordinal) { return ordinal >= 0 && ordinal < env_long("FAKE_CUDA_DEVICES", 1); }

/* Its address serves as the one non-null context handle for every device; its value is never read. */
static int context_token;

CUresult cuInit(unsigned flags) { (void)flags; return ok; }

/* Only the codes in the enum above have names; any other code yields a NULL name and
   invalid_value. */
CUresult cuGetErrorName(CUresult error, const char** name) {
  switch (error) {
    case ok: *name = "CUDA_SUCCESS"; return ok;
    case invalid_value: *name = "CUDA_ERROR_INVALID_VALUE"; return ok;
    case no_device: *name = "CUDA_ERROR_NO_DEVICE"; return ok;
    case invalid_device: *name = "CUDA_ERROR_INVALID_DEVICE"; return ok;
    case invalid_ptx: *name = "CUDA_ERROR_INVALID_PTX"; return ok;
    case not_supported: *name = "CUDA_ERROR_NOT_SUPPORTED"; return ok;
    default: *name = NULL; return invalid_value;
  }
}

CUresult cuDriverGetVersion(int* version) {
  *version = (int)env_long("FAKE_CUDA_DRIVER_VERSION", 13000);
  return ok;
}

CUresult cuDeviceGetCount(int* count) {
  *count = (int)env_long("FAKE_CUDA_DEVICES", 1);
  return ok;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  if (!valid(ordinal)) return invalid_device;
  *device = ordinal;
  return ok;
}

CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  if (!valid(device)) return invalid_device;
  snprintf(name, (size_t)length, "Fake GPU %d", device);
  return ok;
}

/* The capability attributes first return FAKE_CUDA_CC_ERROR if it is non-zero, then parse
   FAKE_CUDA_CC; every other attribute reads as 0. */
CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
  if (!valid(device)) return invalid_device;
  if (attribute == attribute_cc_major || attribute == attribute_cc_minor) {
    long error = env_long("FAKE_CUDA_CC_ERROR", 0);
    if (error != 0) return (CUresult)error;
    const char* cc = getenv("FAKE_CUDA_CC");
    int major = 8, minor = 6;
    /* Unset keeps 8.6; "9" or an empty string does not give two fields from sscanf, so the call
       fails with invalid_value. */
    if (cc != NULL && sscanf(cc, "%d.%d", &major, &minor) != 2) return invalid_value;
    *value = attribute == attribute_cc_major ? major : minor;
    return ok;
  }
  *value = 0;
  return ok;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  if (!valid(device)) return invalid_device;
  *context = &context_token;
  return ok;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) { return valid(device) ? ok : invalid_device; }
CUresult cuCtxSetCurrent(CUcontext context) { (void)context; return ok; }
CUresult cuCtxPushCurrent_v2(CUcontext context) { (void)context; return ok; }
/* The popped context is always the same token handed out by retain. */
CUresult cuCtxPopCurrent_v2(CUcontext* context) { if (context != NULL) *context = &context_token; return ok; }
CUresult cuCtxSynchronize(void) { return ok; }

CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  /* 24 << 30 = 25769803776 bytes, used for both figures unless overridden. */
  const unsigned long long gib24 = 24ULL << 30;
  *free_bytes = (size_t)env_ull("FAKE_CUDA_FREE_BYTES", gib24);
  *total_bytes = (size_t)env_ull("FAKE_CUDA_TOTAL_BYTES", gib24);
  return ok;
}

/* Without FAKE_CUDA_JIT_LOG a load is unsupported; with it, the error-log buffer and its size are
   taken from the option list and the load fails as invalid PTX. */
CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned count, int* options, void** values) {
  (void)image;
  const char* log = getenv("FAKE_CUDA_JIT_LOG");
  if (log == NULL) return not_supported;
  char* buffer = NULL;
  size_t size = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (options[i] == jit_error_log_buffer) buffer = (char*)values[i];
    /* The size travels in the value slot as an integer cast to a pointer, so it is cast back
       through uintptr_t. */
    if (options[i] == jit_error_log_buffer_size) size = (size_t)(uintptr_t)values[i];
  }
  /* snprintf truncates the log to size - 1 characters plus a terminator. */
  if (buffer != NULL && size > 0) snprintf(buffer, size, "%s", log);
  *module = NULL;
  return invalid_ptx;
}

/* No device memory exists, so allocation, memset, copy and free all report not_supported. */
CUresult cuMemAlloc_v2(CUdeviceptr* p, size_t bytes) { (void)p; (void)bytes; return not_supported; }
CUresult cuMemAllocAsync(CUdeviceptr* p, size_t bytes, CUstream s) { (void)p; (void)bytes; (void)s; return not_supported; }
CUresult cuMemsetD8_v2(CUdeviceptr p, unsigned char v, size_t n) { (void)p; (void)v; (void)n; return not_supported; }
CUresult cuMemsetD8Async(CUdeviceptr p, unsigned char v, size_t n, CUstream s) {
  (void)p; (void)v; (void)n; (void)s; return not_supported;
}
CUresult cuMemFree_v2(CUdeviceptr p) { (void)p; return not_supported; }
CUresult cuMemFreeAsync(CUdeviceptr p, CUstream s) { (void)p; (void)s; return not_supported; }
CUresult cuMemcpyHtoD_v2(CUdeviceptr d, const void* s, size_t n) { (void)d; (void)s; (void)n; return not_supported; }
CUresult cuMemcpyDtoH_v2(void* d, CUdeviceptr s, size_t n) { (void)d; (void)s; (void)n; return not_supported; }
/* Unload succeeds so cleanup paths do not fail. */
CUresult cuModuleUnload(CUmodule m) { (void)m; return ok; }
CUresult cuModuleGetFunction(CUfunction* f, CUmodule m, const char* name) { (void)f; (void)m; (void)name; return not_supported; }
CUresult cuLaunchKernel(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                        unsigned shared, CUstream s, void** args, void** extra) {
  (void)f; (void)gx; (void)gy; (void)gz; (void)bx; (void)by; (void)bz; (void)shared; (void)s; (void)args; (void)extra;
  return not_supported;
}
