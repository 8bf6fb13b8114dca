#pragma once
// Enumerator names of the platform's shared codes, for log lines.
// The texts are constants: never freed, valid for the program's lifetime.
// A value without a name gives "Unknown" and one log line showing the value.
#include "VsoResult.h"

#include <cstdint>

typedef uint32_t VSO_EVENT_TYPE;
typedef uint32_t VSO_HANDLE_TYPE;
typedef uint32_t VIRTUAL_MACHINE_STATE;

const char* VsoResultToString(VSO_RESULT code);
const char* EventTypeToString(VSO_EVENT_TYPE type);
const char* HandleTypeToString(VSO_HANDLE_TYPE type);
const char* VmStateToString(VIRTUAL_MACHINE_STATE state);
