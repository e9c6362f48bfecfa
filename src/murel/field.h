// One field of a record as fields() lists it: its name in the model file's schema (the Python
// writer's field name) and its member, so readers and dumpers walk a record from one list.
// A record's fields(visit) calls visit with all its fields in file order. It is a template so that
// only the code that walks records instantiates anything: every layer includes the records.
#pragma once

namespace murel {

template <class R, class T>
struct Field {
  const char* name;
  T R::*member;
};
template <class R, class T>
Field(const char*, T R::*) -> Field<R, T>;

}  // namespace murel

// Inside a record's fields(), where R names the record: the field `x` with its name.
#define MUREL_FIELD(x) ::murel::Field{#x, &R::x}
