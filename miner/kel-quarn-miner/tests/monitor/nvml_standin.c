/* A stand-in for the NVIDIA management library with the same C symbols and
   fixed readings: two GPUs, index 0 at PCI bus 0000:01:00.0 with every figure,
   index 1 at 0000:02:00.0 without a fan (a passively cooled board). When
   KEL_NVML_STANDIN_TEMP_FILE names a file, index 0's temperature is the number
   it holds at each reading, so a test can heat and cool the card. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int nvmlReturn_t;
typedef struct nvmlDevice_st* nvmlDevice_t;
typedef struct {
  unsigned long long total, free, used;
} nvmlMemory_t;
typedef struct {
  char busIdLegacy[16];
  unsigned int domain, bus, device, pciDeviceId, pciSubSystemId;
  char busId[32];
} nvmlPciInfo_t;

enum { OK = 0, ERROR_INVALID_ARGUMENT = 2, ERROR_NOT_SUPPORTED = 3, ERROR_NOT_FOUND = 6 };

static struct nvmlDevice_st {
  int index;
} devices[2] = {{0}, {1}};
static const char* bus_ids[2] = {"0000:01:00.0", "0000:02:00.0"};
static int initialised;

static int which(nvmlDevice_t d) { return d == &devices[0] ? 0 : d == &devices[1] ? 1 : -1; }

nvmlReturn_t nvmlInit_v2(void) { initialised = 1; return OK; }
nvmlReturn_t nvmlShutdown(void) { initialised = 0; return OK; }
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* out) {
  if (!initialised || index > 1) return ERROR_INVALID_ARGUMENT;
  *out = &devices[index];
  return OK;
}
nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* bus, nvmlDevice_t* out) {
  for (int i = 0; i < 2; ++i) {
    if (strcmp(bus, bus_ids[i]) == 0) { *out = &devices[i]; return OK; }
  }
  return ERROR_NOT_FOUND;
}
nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t d, int sensor, unsigned* out) {
  if (which(d) < 0 || sensor != 0) return ERROR_INVALID_ARGUMENT;
  *out = which(d) == 0 ? 67 : 54;
  const char* path = getenv("KEL_NVML_STANDIN_TEMP_FILE");
  if (which(d) == 0 && path != NULL) {
    FILE* f = fopen(path, "r");
    unsigned value = 0;
    const int read = f != NULL && fscanf(f, "%u", &value) == 1;
    if (f != NULL) fclose(f);
    if (!read) return ERROR_NOT_FOUND;
    *out = value;
  }
  return OK;
}
nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t d, unsigned* mw) { *mw = which(d) == 0 ? 312500 : 180000; return OK; }
nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t d, unsigned* mw) { *mw = which(d) == 0 ? 350000 : 250000; return OK; }
nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t d, unsigned* percent) {
  if (which(d) != 0) return ERROR_NOT_SUPPORTED;
  *percent = 72;
  return OK;
}
nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t d, int type, unsigned* mhz) {
  (void)d;
  if (type == 1) { *mhz = 1905; return OK; }
  if (type == 2) { *mhz = 10501; return OK; }
  return ERROR_INVALID_ARGUMENT;
}
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t d, nvmlMemory_t* m) {
  (void)d;
  m->total = 25769803776ULL;
  m->used = 3221225472ULL;
  m->free = m->total - m->used;
  return OK;
}
nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t d, nvmlPciInfo_t* p) {
  memset(p, 0, sizeof *p);
  strcpy(p->busId, bus_ids[which(d) == 1 ? 1 : 0]);
  return OK;
}
