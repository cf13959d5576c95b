// What the crash handler's entry calls of its neighbouring units.
#pragma once

#include "crashhandler/crashpad_callback.h"
#include "crashhandler/handler/handler_main.h"
#include "crashhandler/sentry_upload_parameters.h"
#include "crashhandler/vantry_instance_counter.h"
