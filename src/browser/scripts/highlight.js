(function(){var el=document.elementFromPoint(__X__,__Y__);if(!el)return null;
var s=el.style;var saved={outline:s.outline,outlineOffset:s.outlineOffset,borderRadius:s.borderRadius};
s.outline='3px solid #ff6a00';s.outlineOffset='2px';
var rad=parseFloat(getComputedStyle(el).borderTopLeftRadius);if(!(rad>=6))s.borderRadius='6px';
setTimeout(function(){s.outline=saved.outline;s.outlineOffset=saved.outlineOffset;s.borderRadius=saved.borderRadius;},800);
return {tag:String(el.tagName||'').toLowerCase(),text:(el.textContent||'').replace(/\s+/g,' ').trim().slice(0,40)};})()
