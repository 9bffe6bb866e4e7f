#include "server/http1/body_framing.h"
