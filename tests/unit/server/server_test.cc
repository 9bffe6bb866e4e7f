// placeholder until the in-process server tests are written
