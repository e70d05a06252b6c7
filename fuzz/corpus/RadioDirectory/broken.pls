[playlist
File1=