#!/bin/sh
# Seeds of the radio stream harness: short streams of each common radio format,
# one cut short, and a page that is not audio. Run from fuzz/corpus.
set -e
out=RadioStream
src="aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=44100:d=0.3"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "$src" -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0 "$out/tone.mp3"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "$src" -c:a aac -b:a 32k -f adts "$out/tone.aac"
ffmpeg -nostdin -loglevel error -y -f lavfi -i "$src" -ac 1 -c:a libvorbis -f ogg "$out/mono.ogg"
head -c 700 "$out/tone.mp3" > "$out/cut.mp3"
printf '<html><body><p>Station offline</p></body></html>\n' > "$out/page.html"
