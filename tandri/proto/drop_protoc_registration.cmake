# Run after protoc on every generated .pb.cc (cmake -DPB_CC=<file> -P drop_protoc_registration.cmake).
#
# protoc's C++ registers each schema file with the generated pool from a static initialiser of its
# own, which a program can neither skip nor move. That registration parses the file's whole
# serialised descriptor to index its names: for our 250 KB of schemas, a quarter of the service's
# start. The schema library registers the files itself instead (install/registration.cpp): before
# main as protoc would, or, in a program that defers it, on a thread beside its start. So protoc's
# initialiser is taken out, leaving the rest of the generated file as protoc wrote it. Exactly one
# is expected: a protoc that emits another form stops the build instead of registering twice.
file(READ "${PB_CC}" text)
set(runner_re "PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]+\\(&descriptor_table_[A-Za-z0-9_]+\\)")
string(REGEX MATCHALL "${runner_re}" found "${text}")
list(LENGTH found n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "${PB_CC}: expected one eager registration of its descriptors, found ${n}")
endif()
string(REGEX REPLACE "${runner_re};" "// (registered by tandri/proto/install/registration.cpp)" text "${text}")
file(WRITE "${PB_CC}" "${text}")
