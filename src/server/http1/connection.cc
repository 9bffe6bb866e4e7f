#include "server/http1/connection.h"
