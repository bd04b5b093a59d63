talvox-package-signature-v1
sha256: c36592c432ea24dc5d383bc39fca8bef3283739945f1af65d6820fe9a3f5a6ac
length: 98119
key-id: 95b960935d2356d7
signed: 2026-12-16T16:06:23Z
comment: 发布 1.0
signature: MEYCIQD8pP5tCf3+YIYno0+t4IDnqf/Tef76kwnWSmETlq3mSwIhAKdQtmQMvjaf6lg8cuSEL436FnZkpKUxZ3W7d1l0IrL2
