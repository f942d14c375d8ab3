// A store's snapshot catalogue as the worker walks it at start-up, record by record.
#ifndef KELVOR_TESTS_SNAPSHOT_CATALOGUE_H
#define KELVOR_TESTS_SNAPSHOT_CATALOGUE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nbd_snapshot.h"

namespace snapshot_catalogue {

struct catalogued {
    std::string name;
    bool corrupted;
    std::string data;
    bool operator==(const catalogued &) const = default;
};

// Every record the walk yields; the walk must close its descriptor at the end.
inline std::vector<catalogued> catalogue(struct nbd_storage *s)
{
    std::vector<catalogued> out;
    gint fd = -1;
    gchar *name;
    guint32 len;
    gpointer data;
    gboolean corrupted;
    while (nbd_get_next_snapshot_data(s, &fd, &name, &len, &data, &corrupted)) {
        out.push_back({name, corrupted != 0, std::string(static_cast<char *>(data), len)});
        g_free(data);
    }
    EXPECT_EQ(fd, -1);
    return out;
}

} // namespace snapshot_catalogue

#endif
