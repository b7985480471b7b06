/* The 23 entries of the synthesis library's C interface, in one list: the library declares them
 * (mbrola.h, checked against this list where the library is built), Kavel's binding and pho2wav
 * resolve them from it, and the tests' fixture libraries are declared by it. Plain C.
 *
 * MBROLA_ENTRIES(X) calls X(name, result type, parameter types) once per entry, in the order in
 * which programs resolve and store them. */
#ifndef KAVEL_MBROLA_ENTRIES_H
#define KAVEL_MBROLA_ENTRIES_H

typedef struct Phone Phone;

#define MBROLA_ENTRIES(X)                        \
  X(init_MBR, int, (char*))                      \
  X(init_rename_MBR, int, (char*, char*, char*)) \
  X(write_MBR, int, (char*))                     \
  X(flush_MBR, int, (void))                      \
  X(read_MBR, int, (short*, int))                \
  X(readtype_MBR, int, (void*, int, int))        \
  X(close_MBR, void, (void))                     \
  X(reset_MBR, int, (void))                      \
  X(lastError_MBR, int, (void))                  \
  X(lastErrorStr_MBR, int, (char*, int))         \
  X(setNoError_MBR, void, (int))                 \
  X(getNoError_MBR, int, (void))                 \
  X(setFreq_MBR, void, (int))                    \
  X(getFreq_MBR, int, (void))                    \
  X(setVolumeRatio_MBR, void, (float))           \
  X(getVolumeRatio_MBR, float, (void))           \
  X(getVersion_MBR, int, (char*, int))           \
  X(getDatabaseInfo_MBR, int, (char*, int, int)) \
  X(setParser_MBR, void, (void*))                \
  X(init_Phone, Phone*, (char*, float))          \
  X(reset_Phone, void, (Phone*))                 \
  X(close_Phone, void, (Phone*))                 \
  X(appendf0_Phone, void, (Phone*, float, float))

/* Helpers for X: the entry's name as text, and its function pointer type. */
#define MBROLA_ENTRY_NAME(name, result, parameters) #name,
#define MBROLA_ENTRY_COUNT_ONE(name, result, parameters) +1
#define MBROLA_ENTRY_COUNT (0 MBROLA_ENTRIES(MBROLA_ENTRY_COUNT_ONE))

#endif
