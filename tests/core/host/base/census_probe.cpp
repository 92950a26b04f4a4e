// tests/core/host/base/census_probe.cpp: fills three named containers, frees a fourth, arms the
// census twice and exits, so a test can read what the census printed.
#include "core/host/base/containers.h"

static ModVec s_vec, s_gone;
static ModStableTable s_table;
static ModTableCounter s_counter;

int main(void)
{
    mod_vec_init(&s_vec, 24, 0, "test.vec", 32);
    for (int i = 0; i < 9; i++) mod_vec_push(&s_vec);
    mod_vec_init(&s_gone, 4, 0, "test.gone", 0);
    mod_stable_table_init(&s_table, 8, 64, "test.table", 128);
    for (int i = 0; i < 65; i++) mod_stable_table_append(&s_table);
    mod_census_counter_init(&s_counter, "test.counter", 16, 0);
    mod_census_counter_set(&s_counter, 3, 100);
    mod_census_counter_set(&s_counter, 2, 50);
    mod_vec_free(&s_gone);
    mod_table_census_arm();
    mod_table_census_arm();
    return 0;
}
