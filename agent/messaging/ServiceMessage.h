#pragma once
// Service messages from the backup engine, the answers to them, and the
// interface of whoever shows them to the user: defined with the messenger.
#include "agent/core/Messenger.h"
