#include "server/http1/response_writer.h"
