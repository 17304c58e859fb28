/* A simulation's output through the C interface: a 3-D lattice with a
   temperature and a packed velocity (3 components per node), its geometry
   and units as parameters, written in one call.
   Usage: write_lattice [OUTPUT]   (default lattice_c.pxm) */
#include <pelxamesh/pelxamesh_c.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

enum { NX = 32, NY = 24, NZ = 16 };

/* Stops with the library's message when a call failed. */
static void check(pxm_doc *doc, pxm_status status)
{
    if (status != PXM_OK) {
        fprintf(stderr, "write_lattice: %s: %s\n", pxm_strstatus(status), pxm_error(doc));
        pxm_destroy(doc);
        exit(1);
    }
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "lattice_c.pxm";
    static float temperature[NZ][NY][NX];      /* x fastest, as the file holds it */
    static float velocity[NZ][NY][NX][3];
    const int64_t dims[3] = {NX, NY, NZ};
    const double box[6] = {0, 3.1, 0, 2.3, 0, 1.5};
    int i, j, k;

    for (k = 0; k < NZ; ++k)
        for (j = 0; j < NY; ++j)
            for (i = 0; i < NX; ++i) {
                temperature[k][j][i] = 300.0f + 50.0f * (float)sin(0.2 * i) * (float)cos(0.3 * j) + (float)k;
                velocity[k][j][i][0] = (float)j / NY;
                velocity[k][j][i][1] = -(float)i / NX;
                velocity[k][j][i][2] = 0.1f * (float)k;
            }

    pxm_doc *doc = pxm_create();
    if (!doc) return 1;
    check(doc, pxm_add_location(doc, "Lattice", 3, dims));
    check(doc, pxm_add_array(doc, "Temperature", "Lattice", PXM_FLOAT32, 1, temperature));
    check(doc, pxm_add_array(doc, "Velocity", "Lattice", PXM_FLOAT32, 3, velocity));
    check(doc, pxm_set_codec(doc, "Velocity", "VoZip", 6));
    check(doc, pxm_set_reals(doc, "BoundingBox", 6, box));
    check(doc, pxm_set_text(doc, "Units/Length", "m"));
    check(doc, pxm_set_text(doc, "Units/Temperature", "K"));
    check(doc, pxm_set_text(doc, "Units/Velocity", "m/s"));
    check(doc, pxm_write(doc, path, PXM_BINARY_LE));
    printf("wrote %s: Lattice %d x %d x %d, Temperature, Velocity (VoZip)\n", path, NX, NY, NZ);
    pxm_destroy(doc);
    return 0;
}
