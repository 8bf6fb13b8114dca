#include "agent/fs/FileInterfaces.h"

namespace Processor {

void win32_file::control(control_request* request) { file_object::control(request); }

} // namespace Processor
