# Command dispatch: the runtime, invocations, managed states, the command catalogue and the
# dispatcher that areas register their command handlers with.
tsn_library(tsn_dispatch
  SOURCES runtime.cpp invocation.cpp catalogue.cpp dispatcher.cpp
  PUBLIC_LIBS tsn_records Threads::Threads)
