#include "server/http1/request_head_parser.h"
