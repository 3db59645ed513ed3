// Source annotations. They document a parameter's direction and size where it is declared; the
// compiler ignores them.
#pragma once

#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_z_
#define _In_opt_z_
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
// Forms with arguments drop them in the preprocessor, so n may name a parameter declared later in
// the list. Nothing evaluates or enforces it.
#define _In_reads_(n)
#define _In_reads_opt_(n)
#define _In_reads_bytes_(n)
#define _In_reads_bytes_opt_(n)
#define _Out_writes_(n)
#define _Out_writes_opt_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_opt_(n)
// Takes two sizes: the capacity n of the buffer and the count m of bytes valid on return.
#define _Out_writes_bytes_to_(n, m)
#define _Out_writes_bytes_to_opt_(n, m)
#define _Inout_updates_(n)
#define _Inout_updates_bytes_(n)
#define _Inout_updates_bytes_opt_(n)
#define _Out_writes_z_(n)
#define _Printf_format_string_
#define _Must_inspect_result_
// The expression may mention return, as in return >= 0, which would not compile if it survived
// expansion.
#define _Success_(e)
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_requires_min_(x)
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(k, v)
#define _IRQL_restores_global_(k, v)
#define _Requires_lock_held_(l)
#define _Requires_lock_not_held_(l)
#define _Acquires_lock_(l)
#define _Releases_lock_(l)
#define _Function_class_(c)
#define _Dispatch_type_(t)
#define _Use_decl_annotations_
#define _Field_size_(n)
#define _Field_size_bytes_(n)
#define _Field_range_(a, b)
// The nested annotation a vanishes along with the condition. A comma outside parentheses in either
// argument would count as an extra argument and fail to compile.
#define _When_(c, a)
#define _Ret_maybenull_
#define _Post_writable_byte_size_(n)
#define _Kernel_float_saved_
#define _Kernel_float_restored_
#define _Interlocked_operand_
#define __drv_aliasesMem
#define __drv_freesMem(k)
#define __drv_allocatesMem(k)
#define __drv_dispatchType(t)
#define __drv_maxIRQL(x)
#define __drv_requiresIRQL(x)
#define _Reserved_
#define _Frees_ptr_
#define _Frees_ptr_opt_
