/*
 * Always returns false and leaves the caller's string untouched.
 */
#include "platform/program_arguments.h"

namespace platform {

bool rawArguments(std::string&) { return false; }

}  // namespace platform
