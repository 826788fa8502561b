#!/bin/sh
# Builds the COLMAP fixture of the import tests: a sparse reconstruction of
# the demo dataset's photographs (text and binary), and the Bundler and NVM
# exports that COLMAP's model_converter writes from it.
#
#   scripts/make-colmap-fixture.sh [output folder]
#
# Needs Debian's colmap (CPU only; no display). The tests use the committed
# output, so this runs only when the demo photographs change. The mapper is
# not deterministic: a new run gives a slightly different reconstruction.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/tests/sfm/data/colmap_demo}
photos=$here/examples/demo/photos
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export QT_QPA_PLATFORM=offscreen
threads=${THREADS:-2}

# One camera per physical camera: the demo's ground photographs share one
# lens and its aerial photographs another, so each group is read with a
# single shared camera. SIMPLE_RADIAL is COLMAP's default model and the only
# distorting one the NVM export accepts.
for group in ground aerial; do
    (cd "$photos" && ls ${group}_*.jpg) > "$work/$group.txt"
    colmap feature_extractor --database_path "$work/db.db" --image_path "$photos" \
        --image_list_path "$work/$group.txt" \
        --ImageReader.camera_model SIMPLE_RADIAL --ImageReader.single_camera 1 \
        --SiftExtraction.use_gpu 0 --SiftExtraction.num_threads "$threads"
done
colmap exhaustive_matcher --database_path "$work/db.db" \
    --SiftMatching.use_gpu 0 --SiftMatching.num_threads "$threads"
mkdir -p "$work/sparse"
colmap mapper --database_path "$work/db.db" --image_path "$photos" \
    --output_path "$work/sparse" --Mapper.num_threads "$threads"

# The mapper may split the photographs into several models; keep the largest.
best=""
bestsize=0
for m in "$work"/sparse/*; do
    size=$(stat -c %s "$m/images.bin")
    if [ "$size" -gt "$bestsize" ]; then
        best=$m
        bestsize=$size
    fi
done

rm -rf "$out"
mkdir -p "$out/sparse_bin" "$out/sparse_txt"
cp "$best/cameras.bin" "$best/images.bin" "$best/points3D.bin" "$out/sparse_bin/"
colmap model_converter --input_path "$best" --output_path "$out/sparse_txt" --output_type TXT
colmap model_converter --input_path "$best" --output_path "$out/model" --output_type Bundler
colmap model_converter --input_path "$best" --output_path "$out/model.nvm" --output_type NVM
ls -l "$out" "$out/sparse_bin" "$out/sparse_txt"
