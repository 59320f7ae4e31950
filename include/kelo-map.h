/* kelo-map.h: KeloMap, the typed settings map. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/**
 * KeloPair32i:
 * @val: the values (for a resolution: width, then height)
 *
 * Two signed 32-bit integers, a value of the map's pair and quad accessors.
 */
typedef struct
{
  gint32 val[2];
} KeloPair32i;

/**
 * KeloPair32u:
 * @val: the values (for a resolution: width, then height)
 *
 * Two unsigned 32-bit integers, a value of the map's pair and quad accessors.
 */
typedef struct
{
  guint32 val[2];
} KeloPair32u;

/**
 * KeloQuad32i:
 * @val: the values (for a rectangle: x, y, width, height)
 *
 * Four signed 32-bit integers, a value of the map's pair and quad accessors.
 */
typedef struct
{
  gint32 val[4];
} KeloQuad32i;

/**
 * KeloQuad32u:
 * @val: the values (for a rectangle: x, y, width, height)
 *
 * Four unsigned 32-bit integers, a value of the map's pair and quad accessors.
 */
typedef struct
{
  guint32 val[4];
} KeloQuad32u;

#define KELO_TYPE_MAP (kelo_map_get_type())
G_DECLARE_FINAL_TYPE(KeloMap, kelo_map, KELO, MAP, GObject)

KeloMap *kelo_map_new(void);
KeloMap *kelo_map_clone(const KeloMap *map);
gboolean kelo_map_empty(const KeloMap *map);
gsize kelo_map_size(const KeloMap *map);
void kelo_map_clear(KeloMap *map);
void kelo_map_swap(KeloMap *lhs, KeloMap *rhs);

gboolean kelo_map_contains(const KeloMap *map, const gchar *name);
gboolean kelo_map_contains_va(const KeloMap *map, ...) G_GNUC_NULL_TERMINATED;
gboolean kelo_map_contains_strv(const KeloMap *map, const gchar *const *names);
void kelo_map_remove(KeloMap *map, const gchar *name);
void kelo_map_remove_va(KeloMap *map, ...) G_GNUC_NULL_TERMINATED;
void kelo_map_remove_strv(KeloMap *map, const gchar *const *names);

void kelo_map_set_boolean(KeloMap *map, const gchar *name, gboolean value);
void kelo_map_set_byte(KeloMap *map, const gchar *name, guint8 value);
void kelo_map_set_int16(KeloMap *map, const gchar *name, gint16 value);
void kelo_map_set_uint16(KeloMap *map, const gchar *name, guint16 value);
void kelo_map_set_int32(KeloMap *map, const gchar *name, gint32 value);
void kelo_map_set_uint32(KeloMap *map, const gchar *name, guint32 value);
void kelo_map_set_int64(KeloMap *map, const gchar *name, gint64 value);
void kelo_map_set_uint64(KeloMap *map, const gchar *name, guint64 value);
void kelo_map_set_double(KeloMap *map, const gchar *name, gdouble value);
void kelo_map_set_string(KeloMap *map, const gchar *name, const gchar *value);
void kelo_map_set_pair32i(KeloMap *map, const gchar *name, KeloPair32i value);
void kelo_map_set_pair32u(KeloMap *map, const gchar *name, KeloPair32u value);
void kelo_map_set_quad32i(KeloMap *map, const gchar *name, KeloQuad32i value);
void kelo_map_set_quad32u(KeloMap *map, const gchar *name, KeloQuad32u value);
void kelo_map_set_uint32x2(KeloMap *map, const gchar *name, const guint32 *value);
void kelo_map_set_uint32x4(KeloMap *map, const gchar *name, const guint32 *value);
void kelo_map_set_doublex4(KeloMap *map, const gchar *name, const gdouble *value);

gboolean kelo_map_get_boolean(const KeloMap *map, const gchar *name, gboolean def);
guint8 kelo_map_get_byte(const KeloMap *map, const gchar *name, guint8 def);
gint16 kelo_map_get_int16(const KeloMap *map, const gchar *name, gint16 def);
guint16 kelo_map_get_uint16(const KeloMap *map, const gchar *name, guint16 def);
gint32 kelo_map_get_int32(const KeloMap *map, const gchar *name, gint32 def);
guint32 kelo_map_get_uint32(const KeloMap *map, const gchar *name, guint32 def);
gint64 kelo_map_get_int64(const KeloMap *map, const gchar *name, gint64 def);
guint64 kelo_map_get_uint64(const KeloMap *map, const gchar *name, guint64 def);
gdouble kelo_map_get_double(const KeloMap *map, const gchar *name, gdouble def);
KeloPair32i kelo_map_get_pair32i(const KeloMap *map, const gchar *name, KeloPair32i def);
KeloPair32u kelo_map_get_pair32u(const KeloMap *map, const gchar *name, KeloPair32u def);
KeloQuad32i kelo_map_get_quad32i(const KeloMap *map, const gchar *name, KeloQuad32i def);
KeloQuad32u kelo_map_get_quad32u(const KeloMap *map, const gchar *name, KeloQuad32u def);
guint32 *kelo_map_get_uint32x2(const KeloMap *map, const gchar *name, const guint32 *def);
guint32 *kelo_map_get_uint32x4(const KeloMap *map, const gchar *name, const guint32 *def);
gdouble *kelo_map_get_doublex4(const KeloMap *map, const gchar *name, const gdouble *def);
const gchar *kelo_map_get_string(const KeloMap *map, const gchar *name, gsize *size,
                                 const gchar *def);
gchar *kelo_map_dup_string(const KeloMap *map, const gchar *name, const gchar *def);
GVariant *kelo_map_get_variant(const KeloMap *map, const gchar *name, GVariant *def);

gboolean kelo_map_entry_equals(const KeloMap *lhs, const KeloMap *rhs, const gchar *name);
gboolean kelo_map_entry_updates(const KeloMap *map, const KeloMap *update, const gchar *name);
gboolean kelo_map_equals(const KeloMap *lhs, const KeloMap *rhs);
gboolean kelo_map_equals_va(const KeloMap *lhs, const KeloMap *rhs, ...) G_GNUC_NULL_TERMINATED;
gboolean kelo_map_equals_strv(const KeloMap *lhs, const KeloMap *rhs, const gchar *const *names);
KeloMap *kelo_map_filter_prefix(const KeloMap *map, const gchar *prefix);
KeloMap *kelo_map_filter_va(const KeloMap *map, ...) G_GNUC_NULL_TERMINATED;
KeloMap *kelo_map_filter_strv(const KeloMap *map, const gchar *const *names);
void kelo_map_merge(KeloMap *map, const KeloMap *other);
void kelo_map_copy_value(KeloMap *map, const gchar *name, const gchar *new_name);

GVariant *kelo_map_to_variant(const KeloMap *map);
KeloMap *kelo_map_new_from_variant(GVariant *variant);
void kelo_map_dump(const KeloMap *map);

G_END_DECLS
