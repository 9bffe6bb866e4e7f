#include "server/http1/http_service.h"
