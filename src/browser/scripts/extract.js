(function(){var K=__KEYS__;var cfg=JSON.parse(__SPEC__);var t0=Date.now();
function txt(el){return (el.textContent||'').replace(/\s+/g,' ').trim();}
function one(root,f){var s=f[K.ExtractField.selector],w=root===document?__WHERE__(s):null,el=w?w.d.querySelector(w.s):root===document?null:root.querySelector(s);if(!el)return null;if(f[K.ExtractField.attr])return el.getAttribute(f[K.ExtractField.attr]);return txt(el);}
function row(root){var o={};cfg.fields.forEach(function(f){o[f[K.ExtractField.name]]=one(root,f);});return o;}
var a={};if(!cfg.container){a[K.ExtractAnswer.rows]=row(document);return a;}
var cw=__WHERE__(cfg.container),els=cw?cw.d.querySelectorAll(cw.s):[];var max=Math.min(els.length,cfg.limit||__ROWS__);var rows=[];
for(var i=0;i<max;i++){if(Date.now()-t0>__BUDGET__)break;rows.push(row(els[i]));}
a[K.ExtractAnswer.rows]=rows;a[K.ExtractAnswer.total]=els.length;return a;})()
